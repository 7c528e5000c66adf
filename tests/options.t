# The commands' options and refusals as a user meets them: a table of
# command lines with the status and output each must give, then what the
# packing options do (long forms, a configuration file, --quiet, --dry-run,
# the warnings file, the optional-load summary, progress on a terminal) and
# the refusal to pack modules of another perl.
use strict;
use warnings;
use Test::More;
use FindBin;
use Config;
use lib "$FindBin::Bin/lib";
use TestKit qw(build_dir source_dir scratch_dir spit slurp run);
use Archive::Zip qw(:ERROR_CODES);

my $mox = build_dir() . '/mox';
my %tool = map { ($_ => source_dir() . "/tools/$_") } qw(mox-pack mox-archive mox-inspect);
my $perl = sprintf '%vd', $^V;
my $dir = scratch_dir();
my %env = (PERL5LIB => undef, MOX_PACK_PERL => undef, TMPDIR => $dir);

spit("$dir/args.pl", 'print "[@ARGV]\n";');
spit("$dir/hello.pl", "print qq{hello\\n};\n");
mkdir "$dir/a-directory";
my $packed = "$dir/args";
is run([$tool{'mox-pack'}, '-q', '-o', $packed, "$dir/args.pl"], env => \%env)->{status}, 0, 'a packed program';

my $usage_lists_all = qr/\A(?=(?s:.*)-p\|-i\|-u\|-s\|-v)(?=(?s:.*)-Llogfile)(?=(?s:.*)\[ -q \])Usage: /;
my @cases = (
    # [command line, status, standard output, standard error]
    [[$mox, '--help'], 0, qr/\AUsage: (?s:.*)^  -L<logfile> (?s:.*)--mox-options/m, qr/\A\z/],
    [[$mox, '-h'], 0, qr/\AUsage: /, qr/\A\z/],
    [[$mox, '--version'], 0, qr/\Amox \d+\.\d+\.\d+ \(perl \Q$perl\E, \Q$Config{archname}\E\)\n\z/, qr/\A\z/],
    [[$mox], 255, qr/\A\z/, $usage_lists_all],
    [[$mox, '-Z'], 2, qr/\A\z/, qr/unknown option -Z \(\S+ --help lists the options/],
    [[$mox, '--bogus', 'args.pl'], 2, qr/\A\z/, qr/unknown option --bogus/],
    [[$mox, '-MNo::Such', 'args.pl'], 2, qr/\A\z/, qr/-MNo::Such: Can't locate No\/Such\.pm/],
    [[$packed, '--mox-options', '--bogus'], 2, qr/\A\z/, qr/unknown option --bogus \(\S+ --mox-options --help/],
    [[$packed, '--mox-options', '-Z', 'x'], 2, qr/\A\z/, qr/unknown option -Z/],
    [[$packed, '--mox-options', '-MNo::Such'], 2, qr/\A\z/, qr/-MNo::Such: Can't locate/],
    [[$packed, '--mox-options', '--help'], 0, qr/--mox-options/, qr/\A\z/],
    [[$packed, '--mox-options', '--version'], 0, qr/\Amox \d/, qr/\A\z/],
    [[$packed, '--mox-options', '-q', '--', '-Z'], 0, qr/\A\[-- -Z\]\n\z/, qr/\A\z/],
    [[$packed, '--bogus', '-Z'], 0, qr/\A\[--bogus -Z\]\n\z/, qr/\A\z/],
    (map { my $t = $_; (
        [[$tool{$t}, '--help'], 0, qr/\Ausage: $t -o (?s:.*)^  -o, --output OUT (?s:.*)^      --config FILE /m, qr/\A\z/],
        [[$tool{$t}, '-h'], 0, qr/\Ausage: $t /, qr/\A\z/],
        [[$tool{$t}, '--version'], 0, qr/\A$t \d+\.\d+\.\d+ \(perl \Q$perl\E, /, qr/\A\z/],
        [[$tool{$t}, '--bogus', 'hello.pl'], 2, qr/\A\z/, qr/Unknown option: bogus\n(?s:.*)Try '$t --help'/],
        [[$tool{$t}, 'hello.pl'], 2, qr/\A\z/, qr/\A$t: usage: /],
        [[$tool{$t}, '-o', 'x', 'a-directory'], 2, qr/\A\z/, qr/\A$t: a-directory: is a directory, not a file$/],
        [[$tool{$t}, '-o', 'x', 'no-such.pl'], 2, qr/\A\z/, qr/\A$t: no-such.pl: no such file$/],
        [[$tool{$t}, '-o', 'x', '-M', 'No::Such', 'hello.pl'], 2, qr/\A\z/,
            qr/\A$t: -M No::Such: no such module in perl's module directories or those given with -I$/],
        [[$tool{$t}, '--config', 'no-such.conf'], 2, qr/\A\z/, qr/\A$t: --config no-such\.conf: No such file/],
        [[$tool{$t}, '-o'], 2, qr/\A\z/, qr/Option o requires an argument/],
    ) } qw(mox-pack mox-archive)),
    [[$tool{'mox-inspect'}, '--help'], 0, qr/\Ausage: mox-inspect FILE/, qr/\A\z/],
    [[$tool{'mox-inspect'}, '-h'], 0, qr/\Ausage: mox-inspect FILE/, qr/\A\z/],
    [[$tool{'mox-inspect'}, '--version'], 0, qr/\Amox-inspect \d+\.\d+\.\d+\n\z/, qr/\A\z/],
    [[$tool{'mox-inspect'}, '-x', 'args'], 2, qr/\A\z/, qr/\Amox-inspect: unknown option -x\n/],
    [[$tool{'mox-inspect'}], 2, qr/\A\z/, qr/\Amox-inspect: no file named\nusage: /],
    [[$tool{'mox-inspect'}, 'a-directory'], 2, qr/\A\z/, qr/\Amox-inspect: a-directory: is a directory/],
    [[$tool{'mox-inspect'}, 'no-such'], 2, qr/\A\z/, qr/\Amox-inspect: cannot open no-such: /],
    [[$tool{'mox-inspect'}, 'args', 'no/such/record'], 2, qr/\A\z/, qr/\Amox-inspect: no record no\/such\/record\n\z/],
);
for my $case (@cases) {
    my ($cmd, $status, $out, $err) = @$case;
    my $line = join ' ', map { s{\Q$dir\E/}{}r =~ s{.*/(?=mox|tools/)}{}r } @$cmd;
    my $r = run($cmd, cwd => $dir, env => \%env);
    is $r->{status}, $status, "$line: status $status";
    like $r->{out}, $out, "$line: standard output";
    like $r->{err}, $err, "$line: standard error";
}
ok !-e "$dir/x", 'no refused command wrote its output';

sub pack_ok {
    my ($name, @args) = @_;
    my $r = run([$tool{'mox-pack'}, @args], cwd => $dir, env => \%env);
    is $r->{status}, 0, "$name: packed" or diag $r->{err};
    return $r;
}

sub members { my ($file) = @_; [map { /^member: (\S+)/ ? $1 : () } split /\n/, run([$tool{'mox-inspect'}, $file])->{out}] }

subtest 'the long forms of the packing options' => sub {
    mkdir "$dir/lib";
    spit("$dir/lib/Local.pm", "package Local; sub hi { 'local' } 1;\n");
    spit("$dir/data.txt", "some data\n");
    spit("$dir/long.pl", "use Local; print Local::hi(), qq{\\n};\n");
    pack_ok('long forms', '--output', 'long', '--include', 'lib', '--module', 'Text::Wrap', '--exclude', 'Text::Tabs',
        '--add-data', 'data.txt=lib/data.txt', '--clean', 'long.pl');
    my %m = map { ($_ => 1) } @{ members("$dir/long") };
    ok $m{'lib/Local.pm'} && $m{'lib/Text/Wrap.pm'} && $m{'lib/data.txt'}, '--include, --module, --add-data';
    ok !$m{'lib/Text/Tabs.pm'}, '--exclude';
    is run(["$dir/long"], env => \%env)->{out}, "local\n", 'the packed program runs';
};

subtest 'a configuration file: its options first, relative paths from its directory' => sub {
    mkdir "$dir/project";
    spit("$dir/project/app.pl", "use Text::Wrap; print qq{app\\n};\n");
    spit("$dir/project/notes.txt", "notes\n");
    spit("$dir/project/pack.conf", "# how the project packs\n\n--output app\n-M Text::Abbrev\n"
        . "--add-data notes.txt=lib/notes.txt\n--clean\napp.pl\n");
    pack_ok('--config', '--config', 'project/pack.conf');
    my %m = map { ($_ => 1) } @{ members("$dir/project/app") };
    ok $m{'lib/Text/Abbrev.pm'} && $m{'lib/notes.txt'} && $m{'script/app.pl'}, "the file's module, data and script";
    is run(["$dir/project/app"], env => \%env)->{out}, "app\n", 'written where the file says, and runs';
    pack_ok('the command line after the file', '--config', 'project/pack.conf', '-o', 'other');
    ok -e "$dir/other", 'a single value given again overrides the file\'s';
    for my $bad (["--bogus\n", qr/pack\.conf line 1: unknown option --bogus/],
                 ["--output\n", qr/pack\.conf line 1: --output needs a value/],
                 ["x.pl\n--clean yes\n", qr/pack\.conf line 2: --clean takes no value/],
                 ["--config other.conf\n", qr/pack\.conf line 1: unknown option --config/]) {
        spit("$dir/project/pack.conf", $bad->[0]);
        my $r = run([$tool{'mox-pack'}, '--config', 'project/pack.conf'], cwd => $dir, env => \%env);
        is $r->{status}, 2, 'refused: ' . ($bad->[0] =~ s/\n/ /gr);
        like $r->{err}, $bad->[1], 'with the line';
    }
};

subtest '--quiet, the warnings file and the optional-load summary' => sub {
    # A module of the machine's (not the user's) that loads another only
    # where it is installed.
    mkdir "$dir/site";
    spit("$dir/site/Opt.pm", "package Opt; our \$extra = eval { require No::Such::Extra; 1 }; 1;\n");
    spit("$dir/warns.pl", "use Opt; my \$ok = eval { require No::Such::Module; 1 }; print qq{ok\\n};\n");
    my %site = (%env, PERL5LIB => "$dir/site");
    my $r = run([$tool{'mox-pack'}, '-o', 'warns', 'warns.pl'], cwd => $dir, env => \%site);
    is $r->{status}, 0, 'packed';
    like $r->{err}, qr/^mox-pack: warning: No::Such::Module is referenced \(used by warns\.pl\) but was not found$/m,
        "the user's own missing module: a warning";
    like $r->{err}, qr/^mox-pack: optional, not installed: No::Such::Extra \(used by Opt\)$/m,
        "a collected module's optional load: the summary line";
    unlike $r->{err}, qr/warning: No::Such::Extra/, 'not a warning of its own';
    like $r->{err}, qr/^mox-pack: 2 warnings and the details are in warns\.warnings$/m, 'the warnings file named';
    my $file = slurp("$dir/warns.warnings");
    like $file, qr/^warning: No::Such::Module is referenced/m, 'the file: the warnings';
    like $file, qr/^optional, not installed: No::Such::Extra \(used by Opt\)$/m, 'each optional load';
    like $file, qr{^lib/Opt\.pm \(loaded at compile time\)$}m, 'and what -v says of each member';

    $r = run([$tool{'mox-pack'}, '-q', '-o', 'warns', 'warns.pl'], cwd => $dir, env => \%site);
    is_deeply [$r->{status}, $r->{out}, $r->{err}], [0, '', ''], '--quiet: nothing printed';
    ok -s "$dir/warns.warnings", 'the warnings file still written';

    $r = run([$tool{'mox-pack'}, '-v', '-o', 'warns', 'warns.pl'], cwd => $dir, env => \%site);
    like $r->{err}, qr{^mox-pack: lib/Opt\.pm \(loaded at compile time\)$}m, '-v: each member and why';

    spit("$dir/warns.pl", "print qq{ok\\n};\n");
    $r = run([$tool{'mox-pack'}, '-o', 'warns', 'warns.pl'], cwd => $dir, env => \%env);
    is $r->{err}, '', 'no warnings';
    ok !-e "$dir/warns.warnings", 'the earlier warnings file removed';
};

subtest '--dry-run lists what would be collected and why, and writes nothing' => sub {
    my $r = run([$tool{'mox-pack'}, '--dry-run', '-o', 'dry', '-M', 'Text::Wrap', 'hello.pl'], cwd => $dir, env => \%env);
    is $r->{status}, 0, 'status 0';
    like $r->{out}, qr{^module   lib/Text/Wrap\.pm \(}m, 'a module given with -M';
    like $r->{out}, qr{^script   script/hello\.pl \(a script\)$}m, 'the script';
    like $r->{out}, qr{^dry would hold \d+ modules, \d+ native libraries, \d+ data files, \d+ shared libraries; nothing written$}m,
        'the closing line';
    ok !-e "$dir/dry" && !-e "$dir/dry.warnings", 'nothing written';
    is run([$tool{'mox-archive'}, '-n', 'hello.pl'], cwd => $dir, env => \%env)->{status}, 0, '-n without an output';
};

SKIP: {
    skip 'no script(1) to give the packing a terminal', 1 unless -x '/usr/bin/script';
    subtest 'a packing that takes more than a second shows progress on a terminal' => sub {
        spit("$dir/slow.pl", "BEGIN { select undef, undef, undef, 2 } print qq{slow\\n};\n");
        my $r = run(['/usr/bin/script', '-qfec', "$tool{'mox-pack'} -o slow slow.pl", '/dev/null'], cwd => $dir, env => \%env);
        is $r->{status}, 0, 'packed' or diag $r->{out};
        like $r->{out}, qr/\rmox-pack: tracing what slow\.pl loads \.\.\.\e\[K/, 'what it is doing, on one line';
        like $r->{out}, qr/\r\e\[Kslow: \d+ modules/, 'the line cleared before the closing line';
        $r = run([$tool{'mox-pack'}, '-o', 'slow', 'slow.pl'], cwd => $dir, env => \%env);
        unlike $r->{err}, qr/\r/, 'no progress where standard error is no terminal';
    };
}

subtest 'modules of another perl than the one whose library mox carries are refused' => sub {
    my $zip = Archive::Zip->new;
    $zip->addString("print qq{hi\\n};\n", 'script/main.pl');
    $zip->writeToFileNamed("$dir/plain.mox") == AZ_OK or die;
    $zip->addString("\x7fELF...\0v5.99.0\0...", 'lib/auto/Fake/Fake.so');
    $zip->writeToFileNamed("$dir/other.mox") == AZ_OK or die;
    my $carried = qr/this mox carries the library of perl \Q$Config{api_versionstring}\E \(\Q$Config{archname}\E\)/;
    for my $case (['a native member built for another perl', 'other.mox', undef,
                   qr{lib/auto/Fake/Fake\.so was built for perl 5\.99\.0}],
                  ['traced with another version', 'plain.mox', "5.99.0 $Config{archname}",
                   qr/the modules were traced with perl 5\.99\.0 \(\Q$Config{archname}\E\)/],
                  ['traced with another architecture', 'plain.mox', "$Config{api_versionstring} other-arch",
                   qr/the modules were traced with perl \Q$Config{api_versionstring}\E \(other-arch\)/]) {
        my ($name, $archive, $told, $why) = @$case;
        my $r = run([$mox, '-q', '-B', "-O$dir/refused", $archive], cwd => $dir, env => { %env, MOX_PACK_PERL => $told });
        isnt $r->{status}, 0, "$name: refused";
        like $r->{err}, qr/\ACannot pack: $why, but $carried/, "$name: both perls named";
        ok !-e "$dir/refused", "$name: nothing written";
    }
    my $r = run([$mox, '-q', '-B', "-O$dir/same", 'plain.mox'], cwd => $dir,
        env => { %env, MOX_PACK_PERL => "$Config{api_versionstring} $Config{archname}" });
    is $r->{status}, 0, 'the same perl: packed' or diag $r->{err};

    # mox-pack tells mox the perl it traced with; a mox told of another refuses.
    spit("$dir/told-mox", "#!/bin/sh\necho \"\$MOX_PACK_PERL\" > $dir/told\nexec $mox \"\$@\"\n", 0755);
    $r = run([$tool{'mox-pack'}, '-q', '-o', 'told-app', 'hello.pl'], cwd => $dir, env => { %env, MOX_TOOL => "$dir/told-mox" });
    is $r->{status}, 0, 'packed through a mox that records what it is told' or diag $r->{err};
    is slurp("$dir/told"), "$Config{api_versionstring} $Config{archname}\n", 'mox-pack names the perl that traced';
    spit("$dir/newer-mox", "#!/bin/sh\nMOX_PACK_PERL='5.99.0 $Config{archname}' exec $mox \"\$@\"\n", 0755);
    $r = run([$tool{'mox-pack'}, '-o', 'newer-app', 'hello.pl'], cwd => $dir, env => { %env, MOX_TOOL => "$dir/newer-mox" });
    is $r->{status}, 2, 'mox-pack fails when mox refuses';
    like $r->{err}, qr/traced with perl 5\.99\.0 (?s:.*)packing newer-app failed/, "with mox's reason";
    ok !-e "$dir/newer-app", 'nothing written';
};

done_testing;
