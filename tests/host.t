# The second-stage host: started by the launcher and started directly, the
# environment marker, arguments, program names and exit status.
use strict;
use warnings;
use Test::More;
use FindBin;
use lib "$FindBin::Bin/lib";
use TestKit qw(build_dir scratch_dir spit cache_dir wait_until_settled);
use MoxPayload qw(write_packed run_packed);

my $dir = scratch_dir();
mkdir "$dir/tmp";
my $host = build_dir() . '/myldr/host/mox-host';

my $report = 'print join("\n", map({ defined $ENV{$_} ? "$_=$ENV{$_}" : "$_ unset" } '
    . 'qw(MOX_INITIALIZED MOX_SPAWNED MOX_TEMP MOX_PROGNAME)), "0=$0", "X=$^X", "ARGV=" . join("|", @ARGV)), "\n";';
sub fields { my %f = map { /^(\w+)[= ](.*)/ ? ($1 => $2) : () } split /\n/, $_[0]; \%f }

subtest 'started by the launcher' => sub {
    my $exe = "$dir/packed";
    write_packed($exe, archive => { 'script/main.pl' => "$report exit(\$ARGV[0] eq 'fail' ? 7 : 0);" });
    my $r = run_packed($exe, ['-x', '--', '-e', 'print 1'], tmpdir => "$dir/tmp");
    my $f = fields($r->{out});
    is $r->{status}, 0, 'status' or diag $r->{err};
    is $f->{MOX_INITIALIZED}, 2, 'MOX_INITIALIZED 1 from the launcher, moved to 2 by the bootstrap';
    is $f->{MOX_SPAWNED}, 1, 'MOX_SPAWNED left alone';
    is $f->{MOX_TEMP}, cache_dir("$dir/tmp", $exe), "the launcher's private directory kept";
    is $f->{MOX_PROGNAME}, $exe, 'MOX_PROGNAME: the packed file';
    is $f->{ARGV}, '-x|--|-e|print 1', '"-x", "--" and "-e" arrive in @ARGV unchanged';
    is $f->{0}, $exe, '$0 is the packed file';
    is $f->{X}, 'perl', '$^X';
    ok -d $f->{MOX_TEMP}, 'the cache directory stays';
    is run_packed($exe, ['fail'], tmpdir => "$dir/tmp")->{status}, 7, "the program's exit status passes through";
    # Outside clean mode the launcher runs the host in its own process, on a
    # first run and on later ones (the file's digest recorded); clean mode,
    # whose watcher needs the host as a process of its own, starts the
    # host's program.
    write_packed("$dir/where", archive => { 'script/main.pl' => 'print readlink("/proc/self/exe"), "\n";' });
    wait_until_settled("$dir/where");
    is run_packed("$dir/where", [], tmpdir => "$dir/tmp")->{out}, "$dir/where\n", "$_ run: in the launcher's process"
        for qw(first later);
    like run_packed("$dir/where", [], tmpdir => "$dir/tmp", env => { MOX_GLOBAL_CLEAN => 1 })->{out},
        qr{/temp-\d+/host/where\n\z}, "clean mode: the host's own program";
    write_packed("$dir/dies", archive => { 'script/main.pl' => 'die "boom\n";' });
    $r = run_packed("$dir/dies", [], tmpdir => "$dir/tmp");
    is $r->{err}, "boom\n", "the program's error text";
    is $r->{status}, 255, 'the status of an uncaught error';
};

subtest 'started directly' => sub {
    spit("$dir/report.pl", $report);
    my $r = run_packed($host, ['report.pl', '-x', '--', '-e'], tmpdir => "$dir/tmp", cwd => $dir);
    my $f = fields($r->{out});
    is $r->{status}, 0, 'a tool run' or diag $r->{err};
    is $f->{MOX_INITIALIZED}, 2, 'the environment start-up ran';
    is $f->{MOX_SPAWNED}, 'unset', 'not spawned';
    is $f->{MOX_TEMP}, cache_dir("$dir/tmp", $host), "directory named after the host's own file";
    is $f->{ARGV}, '-x|--|-e', 'arguments unchanged';
    is $f->{X}, 'perl', '$^X';
    ok -d $f->{MOX_TEMP}, 'cache mode: the directory stays';

    $r = run_packed($host, ['report.pl'], tmpdir => "$dir/tmp", cwd => $dir, env => { MOX_GLOBAL_CLEAN => 1 });
    $f = fields($r->{out});
    like $f->{MOX_TEMP}, qr{/temp-\d+\z}, 'clean mode: a per-process directory';
    ok !-e $f->{MOX_TEMP}, 'clean mode: removed at the end';
};

subtest 'MOX_INITIALIZED other than exactly "1" resets' => sub {
    spit("$dir/report.pl", $report);
    mkdir "$dir/given";
    my $own = cache_dir("$dir/tmp", $host);
    for my $case (['1', "$dir/given"], ['2', $own], ['01', $own], ['1 ', $own], ['', $own]) {
        my ($value, $expected) = @$case;
        my $r = run_packed($host, ['report.pl'], tmpdir => "$dir/tmp", cwd => $dir,
                           env => { MOX_INITIALIZED => $value, MOX_TEMP => "$dir/given" });
        is fields($r->{out})->{MOX_TEMP}, $expected, "MOX_INITIALIZED \"$value\"" or diag $r->{err};
    }
};

subtest 'MOX_ARGV_ variables' => sub {
    spit("$dir/report.pl", $report . 'print "ARGV_1=", $ENV{MOX_ARGV_1} // "unset", "\n";');
    for my $value ('0', '') {
        my $r = run_packed($host, ['report.pl', 'real'], tmpdir => "$dir/tmp", cwd => $dir,
            env => { MOX_INITIALIZED => 1, MOX_ARGV_0 => $value, MOX_ARGC => 2, MOX_ARGV_1 => 'stale' });
        my $f = fields($r->{out});
        is $f->{ARGV}, 'real', "MOX_ARGV_0 \"$value\": the host's arguments stay";
        is $f->{ARGV_1}, 'unset', "MOX_ARGV_0 \"$value\": the variables are deleted";
    }
    spit("$dir/empty-args.pl", 'print scalar(@ARGV), "\n";');
    my $r = run_packed($host, ['ignored'], tmpdir => "$dir/tmp", cwd => $dir,
        env => { MOX_INITIALIZED => 1, MOX_ARGV_0 => 'empty-args.pl', MOX_ARGC => 1 });
    is $r->{err}, qq{Usage: empty-args.pl [ -Alib.mox ] [ -Idir ] [ -Mmodule ] [ src.mox ] [ program.pl ]\n}
        . qq{       empty-args.pl [ -B|-b ] [-Ooutfile] src.mox\n}
        . qq{       empty-args.pl [ -q ] [ -Llogfile ] -p|-i|-u|-s|-v [ distribution ... ]\n}
        . qq{       empty-args.pl --help | --version\n}, 'MOX_ARGC 1: no arguments, $0 from MOX_ARGV_0';
};

done_testing;
