# Bootstrap start-up on hand-written payloads: the record loop, the module
# hook, the private directory's files, the tool run and its options.
use strict;
use warnings;
use Test::More;
use FindBin;
use lib "$FindBin::Bin/lib";
use TestKit qw(build_dir source_dir scratch_dir slurp spit cache_dir run);
use MoxPayload qw(write_packed bare_loader run_packed zip_of);
use Compress::Zlib qw(crc32);

my $dir = scratch_dir();
mkdir "$dir/tmp";
sub go {
    my ($exe, $args, %env) = @_;
    return run_packed($exe, $args, tmpdir => "$dir/tmp", cwd => $dir, env => \%env);
}
my $greet = "package Greet; sub hi { 'hi from record' } 1;\n";
spit("$dir/prog.pl", 'use Greet; print Greet::hi(), "|$INC{q(Greet.pm)}|@ARGV\n";');
spit("$dir/args.pl", 'print "[@ARGV]\n";');

subtest 'no payload: a tool run' => sub {
    my $r = go(bare_loader(), []);
    isnt $r->{status}, 0, 'no arguments: failure status';
    my $usage = join '\n {7}\1 ', '\AUsage: (\S+) \[ -Alib\.mox \] \[ -Idir \] \[ -Mmodule \] \[ src\.mox \] \[ program\.pl \]',
        '\[ -B\|-b \] \[-Ooutfile\] src\.mox', '\[ -q \] \[ -Llogfile \] -p\|-i\|-u\|-s\|-v \[ distribution \.\.\. \]',
        '--help \| --version\n\z';
    like $r->{err}, qr{$usage},
        'the usage text';
    $r = go(bare_loader(), ['args.pl', 'a', '-b']);
    is $r->{out}, "[a -b]\n", 'a program named on the command line runs with its arguments';
    $r = go(bare_loader(), ['nope.pl']);
    is $r->{err}, qq{Can't open perl script "nope.pl": No such file or directory\n}, 'missing program';
    isnt $r->{status}, 0, 'missing program: failure status';
};

subtest 'records without an archive' => sub {
    my $exe = "$dir/records-only";
    write_packed($exe, records => [['Greet.pm', $greet]]);
    my $r = go($exe, ['prog.pl', 'x']);
    like $r->{out}, qr{\Ahi from record\|/loader/HASH\(0x[0-9a-f]+\)/Greet\.pm\|x\n\z}, 'module served from its record'
        or diag $r->{err};
    my $cache = cache_dir("$dir/tmp", $exe);
    my $crc = sprintf '%08x', crc32($greet);
    is slurp("$cache/$crc.pm"), $greet, 'cache mode: the record written under its CRC name';
    write_packed("$dir/no-crc", records => [['Greet.pm', $greet, crc => 0]]);
    $r = go("$dir/no-crc", ['prog.pl']);
    like $r->{out}, qr/^hi from record/, 'a record name without CRC is served too';
};

subtest 'the bootstrap run by plain perl reads its own records' => sub {
    # The bootstrap script with a payload behind its __END__: no host, so its
    # own record walk, CRC check and hand-over run.
    my $exe = "$dir/boot-with-payload.pl";
    my %env = (TMPDIR => "$dir/tmp", PERL5LIB => source_dir() . '/lib', map { $_ => undef } grep { /^MOX_/ } keys %ENV);
    my $crc = sprintf '%08x', crc32('intact');
    write_packed($exe, loader => source_dir() . '/script/mox.pl',
                 records => [['Greet.pm', $greet], ['auto/Greet/Greet.so', 'not really a library']]);
    my $r = run(['perl', $exe, 'prog.pl', 'y'], cwd => $dir, env => \%env);
    like $r->{out}, qr{\Ahi from record\|/loader/HASH\(0x[0-9a-f]+\)/Greet\.pm\|y\n\z}, 'module served from its record'
        or diag $r->{err};
    write_packed($exe, loader => source_dir() . '/script/mox.pl',
                 records => [['Greet.pm', $greet], ["$crc/auto/G/G.so", 'damaged', crc => 0]]);
    $r = run(['perl', $exe, 'prog.pl'], cwd => $dir, env => \%env);
    like $r->{err}, qr{^Damaged record "\Q$crc\E/auto/G/G\.so"}, 'a native record that fails its CRC check is refused';
};

# The stages' own variables leave the program's environment by one rule,
# the host's where one runs, MOX::Program's without one: the same program,
# run by the host and by plain perl (which inflates its deflated records
# with the machine's compression library), sees the same of a table of
# names.
subtest "the program's environment with a host and without" => sub {
    my @names = qw(MOX_ARGV_3 MOX_ARGV_ MOX_ARGV_3x MOX_SAVED_FOO MOX_SAVED_ MOX_SAVED_A-B MOX_CACHE MOX_0 MOX_OTHER
                   MOX_GLOBAL_X MOX_initialized);
    my $probe = 'print join(" ", grep { /^MOX_/ } sort keys %ENV), "\n";';
    my %archive = ('script/main.pl' => "MOX::_run_member(\$MOX::LibCache{ \$ENV{MOX_PROGNAME} }->memberNamed('script/p.pl'), 1);\n",
                   'script/p.pl' => $probe, MANIFEST => '<<placeholder>>', 'META.yml' => '<<placeholder>>');
    write_packed("$dir/env-host", archive => \%archive);
    write_packed("$dir/env-plain.pl", loader => source_dir() . '/script/mox.pl', archive => \%archive);
    my %env = (TMPDIR => "$dir/tmp", PERL5LIB => source_dir() . '/lib', (map { $_ => undef } grep { /^MOX_/ } keys %ENV),
               map { $_ => 1 } @names);
    my $host = run(["$dir/env-host"], cwd => $dir, env => \%env);
    my $plain = run(['perl', "$dir/env-plain.pl"], cwd => $dir, env => \%env);
    is $plain->{out}, $host->{out}, "the same names: $host->{out}" or diag $host->{err}, $plain->{err};
    # (Every MOX_ARGV_ name is the arguments' hand-over, which the start-up
    # takes out.)
    is $host->{out}, "MOX_GLOBAL_X MOX_OTHER MOX_SAVED_ MOX_SAVED_A-B MOX_initialized\n", "the stages' own names left out";
};

subtest 'the launcher and the bootstrap without one choose the same per-user directory' => sub {
    my $login = getpwuid $>;
    for my $user ('alice', undef) {
        my ($with, $without) = (scratch_dir(), scratch_dir());
        my %env = (USER => $user, USERNAME => 'bob', PERL5LIB => undef, map { $_ => undef } grep { /^MOX_/ } keys %ENV);
        run([build_dir() . '/snapwick', '-help'], env => { %env, TMPDIR => $with });
        run(['perl', '-I' . source_dir() . '/lib', source_dir() . '/script/mox.pl', '/dev/null'],
            env => { %env, TMPDIR => $without });
        my @names = map { [map { s{.*/}{}r } glob "$_/mox-*"] } $with, $without;
        is_deeply $names[1], $names[0], 'USER ' . ($user // 'unset') . ': the same name';
        is_deeply $names[0], ["mox-$login"], 'the login name of the effective user';
    }
};

subtest 'an archive without records' => sub {
    my $exe = "$dir/archive-only";
    my $app = {
        'lib/' => '', 'script/' => '', 'lib/Greet.pm' => "package Greet; sub hi { 'hi from archive' } 1;\n",
        'script/main.pl' => 'use Greet; print Greet::hi(), " [@ARGV]\n"; exit 4;' };
    my $layout = write_packed($exe, records => [], archive => $app);
    is $layout->{start_pos}, $layout->{data_pos}, 'the archive starts at data_pos';
    # The start-up modules would come from the interpreter's own directories;
    # an application takes nothing from PERL5LIB.
    like go($exe, [])->{err}, qr{^Can't locate MOX/Heavy\.pm in \@INC}, 'PERL5LIB is not used';
    $layout = write_packed($exe, archive => {
        'lib/' => '', 'script/' => '', 'lib/Greet.pm' => "package Greet; sub hi { 'hi from archive' } 1;\n",
        'script/main.pl' => 'use Greet; print Greet::hi(), " [@ARGV]\n"; exit 4;' });
    my $r = go($exe, ['-Ifoo', '--', 'b']);
    is $r->{out}, "hi from archive [-Ifoo -- b]\n", 'entry script runs; arguments belong to the program'
        or diag $r->{err};
    is $r->{status}, 4, "the program's exit status";
};

subtest 'an entry script of an earlier version still runs its member' => sub {
    my $exe = "$dir/earlier-entry";
    write_packed($exe, archive => {
        'lib/' => '', 'script/' => '', 'script/x.pl' => 'print "x ran [@ARGV]\n";',
        'script/main.pl' => "MOX::_run_member(\$MOX::LibCache{ \$ENV{MOX_PROGNAME} }->memberNamed('script/x.pl'), 1);\n" });
    my $r = go($exe, ['a']);
    is $r->{out}, "x ran [a]\n", 'MOX::_run_member, as such scripts name it' or diag $r->{err};
};

subtest 'records are compiled when first required; "eager: 1" compiles them all at start-up' => sub {
    my $probe = 'print exists $INC{"MOX/Usage.pm"} ? "loaded" : "not loaded", "\n";';
    my %outputs;
    for my $meta ('<<placeholder>>', "mox:\n  eager: 1\n") {
        zip_of({ 'script/main.pl' => $probe, 'META.yml' => $meta })->writeToFileNamed("$dir/eager.mox");
        my $r = run([build_dir() . '/mox', '-q', '-B', "-O$dir/eager", "$dir/eager.mox"],
                    env => { PERL5LIB => undef, TMPDIR => "$dir/tmp", MOX_GLOBAL_CLEAN => 1 });
        $outputs{$meta} = go("$dir/eager", [])->{out};
    }
    is $outputs{'<<placeholder>>'}, "not loaded\n", 'a record nothing requires stays uncompiled';
    is $outputs{"mox:\n  eager: 1\n"}, "loaded\n", 'with eager: 1 every record is compiled';
};

subtest 'a request served by the end of a record name' => sub {
    my $exe = "$dir/suffix";
    write_packed($exe, records => [['A.pm', "require 'Heavy.pm'; 1;\n"],
                                   ['Zed/Heavy.pm', "package Zed::Heavy; our \$here = 'zed'; 1;\n"]]);
    spit("$dir/suffix.pl", 'require A; print "$Zed::Heavy::here ", (exists $INC{"Zed/Heavy.pm"} ? "named" : "unnamed"), " $INC{q(Heavy.pm)}\n";');
    my $r = go($exe, ['suffix.pl']);
    like $r->{out}, qr{\Azed unnamed /loader/HASH\(0x[0-9a-f]+\)/Heavy\.pm\n\z}, '"Heavy.pm" served by "Zed/Heavy.pm"'
        or diag $r->{err};
};

subtest 'native records: written once in cache mode' => sub {
    my $exe = "$dir/native";
    my $blob = "\x7fnot really a library\0\x01";
    write_packed($exe, records => [['auto/Blob/blob.dat', $blob], ['Greet.pm', $greet]]);
    spit("$dir/native.pl", 'print "$MOX::Heavy::FullCache{q(auto/Blob/blob.dat)}\n";'
        . 'print $MOX::Heavy::FullCache{$MOX::Heavy::FullCache{q(auto/Blob/blob.dat)}}, "\n";');
    my $r = go($exe, ['native.pl']);
    my ($path, $back) = split /\n/, $r->{out};
    my $crc = sprintf '%08x', crc32($blob);
    like $path, qr{/cache-[0-9a-f]{40}/$crc\.dat\z}, 'path of the copy: CRC and extension' or diag $r->{err};
    is $back, 'auto/Blob/blob.dat', 'the cache maps the path back to the archive name';
    is slurp($path), $blob, 'content written as is';
    is((stat $path)[2] & 0777, 0755, 'mode 0755');
    my @before = (stat $path)[1, 9];
    utime 1_000_000, 1_000_000, $path;
    $r = go($exe, ['native.pl']);
    is((stat $path)[9], 1_000_000, 'the second run reuses the copy without writing it');
    is((stat $path)[1], $before[0], 'same file');
};

subtest "a native library's copy is written when it is first loaded" => sub {
    my $exe = "$dir/lazy";
    my $library = "\x7fELF not loaded by this program";
    write_packed($exe, records => [['auto/Unused/Unused.so', $library], ['Greet.pm', $greet]]);
    spit("$dir/lazy.pl", 'print $MOX::Heavy::FullCache{q(auto/Unused/Unused.so)}, "\n";');
    my $r = go($exe, ['lazy.pl']);
    chomp(my $path = $r->{out});
    like $path, qr{/cache-[0-9a-f]{40}/[0-9a-f]{8}\.so\z}, 'its copy is named' or diag $r->{err};
    ok !-e $path, 'but not written: nothing loaded it';
};

subtest 'clean mode: modules from anonymous files, nothing left behind' => sub {
    my $clean = scratch_dir();
    mkdir "$clean/tmp";
    my $exe = "$clean/clean";
    write_packed($exe, records => [['Greet.pm', $greet]]);
    my $crc = sprintf '%08x', crc32($greet);
    spit("$clean/look.pl", 'use Greet; opendir my $d, $ENV{MOX_TEMP} or die; '
        . 'print join(",", sort grep { !/^\./ } readdir $d), "\n", $INC{"Greet.pm"}, "\n";');
    my $r = run_packed($exe, ['look.pl'], tmpdir => "$clean/tmp", cwd => $clean, env => { MOX_GLOBAL_CLEAN => 1 });
    my ($files, $inc) = split /\n/, $r->{out};
    unlike $files, qr/\Q$crc\E/, 'the record was never written to the private directory' or diag $r->{err};
    like $inc, qr{^/loader/}, 'served by the module hook';
    is_deeply [glob "$clean/tmp/*"], [], 'private and user directories removed';
};

subtest '--mox-options only as the first argument' => sub {
    my $exe = "$dir/opts";
    write_packed($exe, archive => { 'script/main.pl' =>
        'print "[@ARGV] ", (grep({ $_ eq "/opt/extra" } @INC) ? "has" : "no"), "\n";' });
    my @cases = (
        [['--mox-options', '-I/opt/extra', 'x', 'y'], "[x y] has\n"],
        [['x', '--mox-options', '-I/opt/extra'], "[x --mox-options -I/opt/extra] no\n"],
        [['-I/opt/extra'], "[-I/opt/extra] no\n"],
        [['--mox-options', '-q', '--', '-I/opt/extra'], "[-- -I/opt/extra] no\n"],
    );
    for my $case (@cases) {
        my $r = go($exe, $case->[0]);
        is $r->{out}, $case->[1], "arguments @{ $case->[0] }" or diag $r->{err};
    }
};

subtest 'the program path found through PATH' => sub {
    mkdir "$dir/bin";
    write_packed("$dir/bin/onpath", archive => { 'script/main.pl' => 'print "$0|$ENV{MOX_PROGNAME}\n";' });
    my $elsewhere = scratch_dir();
    my $r = run_packed(build_dir() . '/myldr/host/mox-host', [], tmpdir => "$dir/tmp", cwd => $elsewhere,
        env => { MOX_INITIALIZED => 1, MOX_TEMP => "$dir/tmp", MOX_PROGNAME => 'onpath',
                 PATH => "/nowhere:$dir/bin/:$ENV{PATH}" });
    is $r->{out}, build_dir() . "/myldr/host/mox-host|$dir/bin/onpath\n",
        'a bare name is looked up in PATH ($0 names what was run)' or diag $r->{err};
};

subtest 'the option table of a tool run' => sub {
    for my $n (qw(one two)) {
        zip_of({ 'lib/Which.pm' => "package Which; our \$name = '$n'; 1;\n" })->writeToFileNamed("$dir/$n.mox");
    }
    spit("$dir/which.pl", 'use Which; print "$Which::name\n";');
    my $r = go(bare_loader(), ['-Aone.mox', '-Atwo.mox', 'which.pl']);
    is $r->{out}, "two\n", '-A: the last archive given is searched first' or diag $r->{err};
    $r = go(bare_loader(), ['-Atwo.mox', '-Aone.mox', 'which.pl']);
    is $r->{out}, "one\n", '-A: the order reversed';

    mkdir "$dir/incdir";
    spit("$dir/incdir/Local.pm", "package Local; our \$v = 'local'; 1;\n");
    spit("$dir/local.pl", 'use Local; print "$Local::v $INC[0]\n";');
    $r = go(bare_loader(), ["-I$dir/incdir", 'local.pl']);
    like $r->{out}, qr/^local /, '-I: the directory is searched';

    spit("$dir/dumper.pl", 'print exists $INC{"Data/Dumper.pm"} ? "loaded\n" : "absent\n";');
    $r = go(bare_loader(), ['-MData::Dumper', 'dumper.pl']);
    is $r->{out}, "loaded\n", '-M: the module is loaded before the program runs';
    $r = go(bare_loader(), ['-MNo::Such::Module', '-MData::Dumper', 'dumper.pl']);
    is $r->{status}, 2, '-M: a module that does not load ends the run with status 2';
    like $r->{err}, qr{^\S+: -MNo::Such::Module: Can't locate No/Such/Module\.pm}, '-M: with perl\'s message';
    is $r->{out}, '', '-M: the program does not run';

    $r = go(bare_loader(), ['-O', 'args.pl', 'z']);
    is $r->{out}, "[z]\n", '-O with nothing attached does not pack';

    $r = go(bare_loader(), ['-L/no/such/dir/log', 'args.pl']);
    like $r->{err}, qr{^XXX: Cannot open log: No such file or directory at }, '-L: unopenable log';

    my $zip = "$dir/small.mox";
    zip_of({ 'script/main.pl' => "print qq{small\\n};\n" })->writeToFileNamed($zip);
    $r = go(bare_loader(), ["-L$dir/pack.log", '-B', "-O$dir/small", $zip]);
    is $r->{status}, 0, 'packing with a log' or diag $r->{err};
    unlike $r->{out}, qr/Packing/, '-L: messages not on standard output';
    like slurp("$dir/pack.log"), qr/^Packing ".*"\.\.\.\nWritten as ".*"\n/m, '-L: messages in the log';
    $r = go(bare_loader(), ['-q', '-B', "-O$dir/small", $zip]);
    is $r->{out}, '', '-q: no messages';
    is go("$dir/small", [])->{out}, "small\n", 'the packed result runs';
};

done_testing;
