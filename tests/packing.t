# Packing mode: records with -B and -b, patch slots from META.yml, refused
# inputs and values; every written file checked by the inspector.
use strict;
use warnings;
use Test::More;
use FindBin;
use lib "$FindBin::Bin/lib";
use TestKit qw(build_dir source_dir scratch_dir slurp spit run);
use MoxPayload qw(bare_loader run_packed zip_of inspect);

my $dir = scratch_dir();
mkdir "$dir/tmp";
my $mox = build_dir() . '/mox';

# Runs a packer (the bare loader with the source tree's modules, or the mox
# tool with its records) in $dir.
sub pack_with {
    my ($packer, @args) = @_;
    my %env = $packer eq $mox ? (PERL5LIB => undef) : ();
    return run_packed($packer, \@args, tmpdir => "$dir/tmp", cwd => $dir, env => \%env);
}
sub records_of { [map { $_->{name} } @{ inspect($_[0])->{records} }] }
sub has { my ($list, $name) = @_; scalar grep { $_ eq $name } @$list }
sub app_archive {
    my ($file, $meta, %more) = @_;
    zip_of({ 'lib/' => '', 'script/' => '', MANIFEST => '<<placeholder>>',
             'META.yml' => defined $meta ? $meta : '<<placeholder>>',
             'script/main.pl' => 'print "app [@ARGV]\n";', %more })->writeToFileNamed($file);
}
sub inspected_ok {
    my ($file, $what) = @_;
    my $view = inspect($file);
    ok $view->{ok}, "$what: the inspector's invariants hold" or diag $view->{err};
    return $view;
}

app_archive("$dir/app.mox");

subtest 'no input: a tool without archive' => sub {
    my $r = pack_with($mox, '-q', "-O$dir/tool");
    is $r->{status}, 0, 'packed' or diag $r->{err};
    my $view = inspected_ok("$dir/tool", 'tool');
    ok !defined $view->{start_pos}, 'no archive';
    is scalar @{ $view->{records} }, 0, 'no records without -B or -b';
    $r = run_packed("$dir/tool", [], tmpdir => "$dir/tmp");
    like $r->{err}, qr/^Usage: /, 'it starts as a tool';
};

subtest '-B, -b and neither' => sub {
    my %records;
    for my $mode ('-B', '-b', '') {
        my $out = "$dir/app$mode";
        my $r = pack_with(bare_loader(), grep({ length } '-q', $mode), "-O$out", 'app.mox');
        is $r->{status}, 0, "packed with '$mode'" or diag $r->{err};
        inspected_ok($out, "'$mode'");
        $records{$mode} = records_of($out);
        my $run = run_packed($out, ['x'], tmpdir => "$dir/tmp");
        if ($mode) {
            is $run->{out}, "app [x]\n", "'$mode': the result runs";
        } else {    # its start-up modules are not in the interpreter's directories, and PERL5LIB is ignored
            like $run->{err}, qr{^Can't locate MOX/Heavy\.pm}, "'$mode': the result needs the start-up modules installed";
        }
    }
    is scalar @{ $records{''} }, 0, 'neither: no records';
    ok has($records{'-B'}, 'File/Spec.pm'), '-B: a module of the interpreter library';
    ok has($records{'-B'}, 'MOX.pm') && has($records{'-B'}, 'MOX/Zip.pm'), '-B: the bootstrap modules';
    ok has($records{'-B'}, 'auto/Fcntl/Fcntl.so'), '-B: native libraries';
    ok !grep({ has($records{'-B'}, $_) } qw(MOX/Tool.pm MOX/Dist.pm Archive/Zip.pm File/Temp.pm IO/Compress/Base.pm)),
        '-B: an application that does not pack carries none of the packing tool';
    ok !has($records{'-b'}, 'File/Spec.pm'), '-b: modules of the library directories left out';
    ok has($records{'-b'}, 'MOX.pm') && has($records{'-b'}, 'MOX/Zip.pm'), '-b: other modules kept';
    ok !grep({ /[cC]\z/ } @{ $records{'-B'} }), 'no name ending in "c"';

    my $r = pack_with($mox, '-q', '-b', "-O$dir/from-records", 'app.mox');
    ok has(records_of("$dir/from-records"), 'File/Spec.pm'), '-b from records: the caches answer for any directory';
    my $xsloader = run([source_dir() . '/tools/mox-inspect', "$dir/app-B", 'XSLoader.pm'])->{out};
    like $xsloader, qr/^\s*goto \\&XSLoader::bootstrap_inherit;$/m, 'XSLoader from disk: the rewrite applied';
    unlike $xsloader, qr/bootstrap_inherit if not -f/, 'XSLoader: no direct load left';
    unlike $xsloader, qr/^=head1/m, 'records are stripped of their documentation';
};

subtest 'two candidates with one archive name give one record' => sub {
    mkdir "$dir/$_" for qw(a b);
    spit("$dir/a/Dup.pm", "package Dup; our \$from = 'a'; 1;\n");
    spit("$dir/b/Dup.pm", "package Dup; our \$from = 'b'; our \$longer = 1; 1;\n");
    spit("$dir/a/Twice.pm", "package Twice; require Dup; do '$dir/b/Dup.pm'; 1;\n");
    my $r = pack_with(bare_loader(), '-q', "-I$dir/b", "-I$dir/a", '-MTwice', '-B', "-O$dir/dup");
    is $r->{status}, 0, 'packed' or diag $r->{err};
    is scalar(grep { $_ eq 'Dup.pm' } @{ records_of("$dir/dup") }), 1, 'one record "Dup.pm"';
    like run([source_dir() . '/tools/mox-inspect', "$dir/dup", 'Dup.pm'])->{out}, qr/from = 'a'/,
        'from the candidate that sorts first';
};

subtest 'patch slots from META.yml' => sub {
    my $plain = "$dir/plain";
    pack_with($mox, '-q', "-O$plain", 'app.mox');
    my $plain_view = inspect($plain);
    my @cases = (
        ["mox:\n  clean: 1\n", '1'],
        ["name: x\nmox:\n  clean: '1'\nother: y\n", '1'],
        [qq{mox:\n  clean: "\\x32"\n}, '2'],
        ["mox:\n  clean: 12345\n", '12345'],
        ["mox:\n  clean: 0\n", undef],
        ["mox:\n  clean: 1\n  clean: 3\n", '3'],
        ["mox:\n  other: 1\n", undef],
        ["clean: 1\n", undef],
        ["mox:\n  clean: 'broken\n", undef],
    );
    for my $case (@cases) {
        my ($meta, $value) = @$case;
        (my $name = $meta) =~ s/\n/|/g;
        app_archive("$dir/meta.mox", $meta);
        my $r = pack_with($mox, '-q', "-O$dir/slots", 'meta.mox');
        is $r->{status}, 0, "$name: packed" or diag $r->{err};
        my $view = inspected_ok("$dir/slots", $name);
        is scalar @{ $view->{slots} }, 3, "$name: three slots";
        is_deeply [map { $_->{value} } @{ $view->{slots} }], [($value) x 3], "$name: every slot holds the value";
        is $view->{data_pos}, $plain_view->{data_pos}, "$name: the loader part keeps its length";
    }

    app_archive("$dir/unknown.mox", "mox:\n  clean: yes\n");
    unlink "$dir/unknown";
    my $refused = pack_with($mox, '-q', "-O$dir/unknown", 'unknown.mox');
    isnt $refused->{status}, 0, 'a value that is no setting is refused';
    like $refused->{err}, qr/^META.yml's mox: clean is "yes", which is not a setting: use 1 \(on\) or 0 \(off\)$/m, 'and named';
    ok !-e "$dir/unknown", 'nothing written';

    app_archive("$dir/clean.mox", "mox:\n  clean: 1\n");
    pack_with($mox, '-q', '-B', "-O$dir/clean-app", 'clean.mox');
    my $fresh = scratch_dir();
    my $r = run_packed("$dir/clean-app", ['y'], tmpdir => $fresh, env => { PERL5LIB => undef });
    is $r->{out}, "app [y]\n", 'the clean-mode file runs';
    is_deeply [glob "$fresh/*"], [], 'and leaves no directory behind';

    app_archive("$dir/again.mox", "mox:\n  clean: 2\n");
    my @repack = ('--mox-options', '-q', '-B', "-O$dir/repacked", 'again.mox');
    my %where = (tmpdir => "$dir/tmp", cwd => $dir, env => { PERL5LIB => undef });
    $r = run_packed("$dir/clean-app", \@repack, %where);
    isnt $r->{status}, 0, 'an application that does not pack cannot repack';
    like $r->{err}, qr{clean-app does not carry the packing tool: pack with mox$}, 'and says so';
    ok !-e "$dir/repacked", 'nothing written';

    # An application whose archive carries the tool's modules packs itself.
    app_archive("$dir/packs.mox", "mox:\n  clean: 1\n", 'lib/MOX/Tool.pm' => slurp(source_dir() . '/lib/MOX/Tool.pm'));
    pack_with($mox, '-q', '-B', "-O$dir/packs-app", 'packs.mox');
    ok has(records_of("$dir/packs-app"), 'Archive/Zip.pm'), 'it carries the tool';
    $r = run_packed("$dir/packs-app", \@repack, %where);
    is $r->{status}, 0, 'repacked from the packed file' or diag $r->{err};
    my $view = inspected_ok("$dir/repacked", 'repacked');
    is_deeply [map { $_->{value} } @{ $view->{slots} }], [('1') x 3], 'a filled slot keeps its value';
    is substr(slurp("$dir/repacked"), 0, $view->{data_pos}), substr(slurp("$dir/packs-app"), 0, $view->{data_pos}),
        'the loader part copied exactly';
};

subtest '-O0 writes a file named 0' => sub {
    unlink "$dir/0";
    my $r = pack_with($mox, '-q', '-O0', 'app.mox');
    is $r->{status}, 0, 'packed' or diag $r->{err};
    ok -x "$dir/0", 'the output file "0"';
};

subtest 'the cache directory is named by SHA-1 in every twin' => sub {
    my $probe = q{require MOX; MOX::set_progname(); MOX::set_mox_temp(); print $ENV{MOX_TEMP}};
    my $r = run(['perl', '-I' . source_dir() . '/lib', '-e', $probe],
                env => { TMPDIR => "$dir/tmp", MOX_PROGNAME => "$dir/0", MOX_TEMP => undef, MOX_CLEAN => undef,
                         USER => TestKit::user_name(), USERNAME => undef });
    is $r->{out}, TestKit::cache_dir("$dir/tmp", "$dir/0"), 'MOX names it as the launcher does' or diag $r->{err};
};

subtest 'refused inputs and values' => sub {
    app_archive("$dir/long.mox", "mox:\n  clean: 123456\n");
    my $r = pack_with($mox, '-q', "-O$dir/long", 'long.mox');
    isnt $r->{status}, 0, 'a value too long for its slot: failure';
    like $r->{err}, qr/^The value of clean does not fit its slot: at most 5 characters$/m, 'its message';
    ok !-e "$dir/long", 'nothing written';

    spit("$dir/notzip.mox", "just text\n");
    $r = pack_with($mox, '-q', "-O$dir/out", 'notzip.mox');
    like $r->{err}, qr/^notzip\.mox is not a MOX file at /, 'a non-ZIP input: its message';
    $r = pack_with($mox, '-q', "-O$dir/out", build_dir() . '/snapwick');
    like $r->{err}, qr/snapwick is not a MOX file at /, 'a packed executable as input is refused';
    $r = pack_with($mox, '-q', "-O$dir/out", 'missing.mox');
    like $r->{err}, qr/^No such file or directory: missing\.mox at /, 'a missing input';
    ok !-e "$dir/out", 'nothing written';
};

done_testing;
