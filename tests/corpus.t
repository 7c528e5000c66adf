# Real programs pack and run: scripts using modules from Debian packages,
# packed with mox-pack and run where no interpreter is installed, cold, warm
# and clean, with the same output, errors and status as under plain perl.
use strict;
use warnings;
use Test::More;
use FindBin;
use lib "$FindBin::Bin/lib";
use TestKit qw(source_dir scratch_dir spit run);
use MoxPayload qw(inspect);
use PackedRun qw(mox_pack plain_run packed_runs same_as_plain in_parallel);

my $corpus = "$FindBin::Bin/corpus";
my $dir = scratch_dir();

# script, mox-pack options, arguments: what the case shows (and where the
# plain run's current directory is, where not a fresh one)
my @cases = (
    # the collector used to stop or crash
    ['open_pragma',    [], [], 'use open: the trace loads modules without importing them'],
    ['moo_role',       [], [], 'a Moo class and its role'],
    ['require_feature', [], [], 'require of pragmas and files by name, also mid-line and in string evals'],
    ['inc_not_file',   [], [], '%INC entries that name no file are skipped'],
    ['warn_switch',    [], [], '#!perl -w is honoured'],
    ['lazy_local',     [], [], "a module of the script's use-lib directory required at run time"],
    # run-time loads
    ['computed_require', ['-x'], [], 'a module named by a computed string, found by the execution trace'],
    ['namespace_path', [], [], 'a module file named by a path below a constant namespace, without -x'],
    ['namespace_eval', [], [], 'a string eval using a module below a constant namespace, without -x'],
    ['namespace_concat', [], [], 'a class name joined from a namespace and a computed part, without -x'],
    ['moose_traits', [], [], "Moose's native attribute traits and the accessors they build by name"],
    ['backend_table', [], [], 'a table of back ends as literal module names, tried by computed name'],
    ['implicit_loads', [], [], "the interpreter's own loads: in-memory handles, :encoding, %+, %!, glob, \\p{}, \\N{}"],
    ['encodings',      [], [], "Encode's encoding modules"],
    ['dbi_sqlite',     [], [], 'the DBI driver of a connection string'],
    ['datetime_zones', [], [], 'DateTime time zones by name and locales from a share directory'],
    ['template',       [], [], "Template Toolkit's parts, filters and plugins"],
    ['uri_lwp',        [], [], 'URI schemes and LWP protocols'],
    ['json_backend',   [], [], 'a JSON back end chosen at run time; an extension that loads a module while it boots'],
    ['mojo_app',       [], ['get', '/'], 'Mojolicious commands and resources'],
    ['pluggable',      [], [], 'Module::Pluggable plugins found by a namespace search'],
    # data files
    ['collate',        [], [], "Unicode::Collate's key tables"],
    ['autoload',       [], [], 'AutoLoader files under their relative names'],
    # shared libraries
    ['libxml',         [], [], 'XML::LibXML with libxml2'],
    ['html_entities',  [], [], 'a module with =encoding before its documentation keeps its code'],
    # files loaded by a path
    ['path_cwd',       [], [], 'files loaded by a path from the current directory, run from the script\'s', $corpus],
    ['path_absolute',  [], [], 'a file loaded by its absolute path'],
    ['path_beside',    [], [], "files loaded by a path from the script's own directory"],
);

# Each case packed and run side by side; judged in order.
sub packed_and_plain {
    my ($name, $script, $options, $args, %opt) = @_;
    my $cwd = scratch_dir();
    $opt{setup}->($cwd) if $opt{setup};
    my $packed = mox_pack("$dir/$name", $options, $script);
    return { packed => $packed } if $packed->{status};
    return { packed => $packed, plain => plain_run($script, $args, cwd => $opt{plain_cwd} || $cwd, stdin => $opt{stdin}),
             runs => packed_runs("$dir/$name", $args, cwd => $cwd, stdin => $opt{stdin}) };
}

sub judge {
    my ($r, $what) = @_;
    return fail("the case's worker: $r->{error}") if $r->{error};
    is $r->{packed}{status}, 0, 'packed' or return diag $r->{packed}{err};
    my $plain = $r->{plain};
    is_deeply [same_as_plain($plain, $r->{runs})], [], $what or diag "plain: '$plain->{out}' '$plain->{err}'";
}

my @results = in_parallel(sub {
    my ($name, $options, $args, undef, $plain_cwd) = @{ $_[0] };
    packed_and_plain($name, "$corpus/$name.pl", $options, $args, plain_cwd => $plain_cwd);
}, @cases);
for my $i (0 .. $#cases) {
    my ($name, undef, undef, $what) = @{ $cases[$i] };
    subtest "$name: $what" => sub { judge($results[$i], 'cold, warm and clean runs give the plain run\'s output and status') };
}
my @seconds = sort { $a <=> $b } map { $_->{packed} ? $_->{packed}{seconds} : () } @results;
diag sprintf 'packing: median %.2f s, slowest %.2f s over %d scripts', $seconds[$#seconds / 2], $seconds[-1],
    scalar @seconds if @seconds;

# Programs of the interpreter's own distribution, packed as they are installed.
my @programs = (['json_pp', ['-json_opt', 'canonical,pretty'], qq{{"b":[1,2],"a":"x"}\n}],
                ['pod2usage', ['doc.pod']], ['piconv', ['-f', 'utf8', '-t', 'latin1', 'text.txt']],
                ['corelist', ['Data::Dumper']], ['ptar', ['-t', '-f', '/dev/null']], ['mojo', ['version']],
                ['json_xs', ['-t', 'json-pretty'], qq{{"b":[1,2]}\n}], ['tpage', ['page.tt']]);
sub program_inputs {
    my ($cwd) = @_;
    spit("$cwd/doc.pod", "=head1 NAME\n\ndoc - a page\n\n=head1 SYNOPSIS\n\ndoc [options]\n\n=cut\n");
    spit("$cwd/text.txt", "caf\xc3\xa9\n");
    spit("$cwd/page.tt", "[% x = 3 %]value [% x * 2 %] [% 'ab' | upper %]\n");
}
my @program_results = in_parallel(sub {
    my ($name, $args, $stdin) = @{ $_[0] };
    packed_and_plain($name, "/usr/bin/$name", [], $args, stdin => $stdin, setup => \&program_inputs);
}, @programs);
for my $i (0 .. $#programs) {
    subtest "/usr/bin/$programs[$i][0]" => sub { judge($program_results[$i], 'cold, warm and clean as under plain perl') };
}

# prove runs the test files with the packed file's own interpreter ($^X):
# its harness classes, chosen by name, and the modules the tests use (-M).
subtest '/usr/bin/prove runs test files where no interpreter is installed' => sub {
    my $cwd = scratch_dir();
    mkdir "$cwd/t";
    spit("$cwd/t/pass.t", "use Test::More tests => 2;\nok(1, 'first');\nis(2, 2, 'second');\n");
    spit("$cwd/t/fail.t", "use Test::More tests => 1;\nok(0, 'fails');\n");
    my $packed = mox_pack("$dir/prove", ['-M', 'Test::More'], '/usr/bin/prove');
    is $packed->{status}, 0, 'packed' or return diag $packed->{err};
    my $plain = plain_run('/usr/bin/prove', ['t'], cwd => $cwd);
    my $runs = packed_runs("$dir/prove", ['t'], cwd => $cwd);
    for my $run ($plain, values %$runs) { s/\d+ wallclock secs.*//g for @$run{qw(out err)} }
    isnt $plain->{status}, 0, 'one test fails';
    is_deeply [same_as_plain($plain, $runs)], [], 'cold, warm and clean as under plain perl, status included'
        or diag "plain: '$plain->{out}' '$plain->{err}'";
};

subtest 'archive members: relative names, data files and shared libraries under their own names' => sub {
    my $members = inspect("$dir/libxml")->{members};
    ok((grep { $_ eq 'shlib/libxml2.so.2' } @$members), 'libxml2 under its soname');
    is_deeply [grep { m{^/|//} } @$members], [], 'no absolute or doubled names';
    my $auto = inspect("$dir/autoload")->{members};
    ok((grep { m{^lib/auto/Clone/autosplit\.ix$} } @$auto), 'autosplit.ix under lib/auto');
    my $zones = inspect("$dir/datetime_zones")->{members};
    ok((grep { m{^lib/auto/share/dist/DateTime-Locale/fr\.pl$} } @$zones), 'a share directory file');
};

subtest 'two inputs under one member name are refused, naming both' => sub {
    my $r = mox_pack("$dir/twice", [], "$corpus/html_entities.pl", "$corpus/other/html_entities.pl");
    isnt $r->{status}, 0, 'refused';
    like $r->{err}, qr{\Q$corpus\E/html_entities\.pl and \Q$corpus\E/other/html_entities\.pl would both be stored as script/html_entities\.pl},
        'both named';
    ok !-e "$dir/twice", 'nothing written';
};

subtest 'options: -m is not -M, --clean, -X, warnings for what is missing' => sub {
    my $script = "$dir/uses_missing.pl";
    spit($script, "use strict;\nmy \$ok = eval { require No::Such::Module; 1 };\nprint \$ok ? 'yes' : 'no', \"\\n\";\n");
    my $r = mox_pack("$dir/meta", ['-m', "$corpus/META.yml", '-X', 'strict'], $script);
    is $r->{status}, 0, 'packed' or diag $r->{err};
    like $r->{err}, qr/warning: No::Such::Module is referenced \(used by \Q$script\E\) but was not found/, 'warned';
    like $r->{out}, qr/^\Q$dir\E\/meta: \d+ modules, \d+ native libraries, \d+ data files, \d+ shared libraries, \d+ bytes$/m,
        'closing line';
    my $members = inspect("$dir/meta")->{members};
    ok !(grep { $_ eq 'lib/strict.pm' } @$members), '-X leaves a module out';
    my $cwd = scratch_dir();
    my $runs = packed_runs("$dir/meta", [], cwd => $cwd);
    is $runs->{cold}{out}, "no\n", 'runs';
    opendir my $d, "$cwd/base";
    is_deeply [grep { !/^\./ } readdir $d], [], 'the META.yml clean setting: nothing left in the base directory';
    $r = mox_pack("$dir/clean", ['--clean'], $script);
    is $r->{status}, 0, '--clean packed';
    like run([source_dir() . '/tools/mox-inspect', "$dir/clean"])->{out}, qr/slot at \d+: "1"/, "the clean slot is filled";
    $r = run([source_dir() . '/tools/mox-pack', '-o', "$dir/x", '-Q', $script]);
    is $r->{status}, 2, 'an unknown option is a usage error';
    like $r->{err}, qr/^mox-pack: usage: mox-pack -o OUT/m, "with the usage line";
};

subtest 'cmake --install: mox-pack works from PATH' => sub {
    my $r = run(['cmake', '--install', TestKit::build_dir(), '--prefix', "$dir/prefix"]);
    is $r->{status}, 0, 'installed' or return diag $r->{err};
    ok -x "$dir/prefix/bin/$_", "$_ installed" for qw(mox mox-pack mox-inspect);
    $r = run(['mox-pack', '-o', "$dir/from_path", "$corpus/html_entities.pl"],
             env => { PATH => "$dir/prefix/bin:$ENV{PATH}", PERL5LIB => undef }, cwd => $dir);
    is $r->{status}, 0, 'packed from PATH' or diag $r->{err};
    like packed_runs("$dir/from_path", [])->{cold}{out}, qr/^&lt;a &amp;/, 'and it runs';
};

done_testing;
