# Programs packed for Windows (tools/mox-pack --windows, with what
# tools/build-windows.sh built) run under wine: their output and status,
# arguments, %ENV, a data file, a die, the cache a later run reuses, clean
# mode, and the packed screenshot tool's usage.
use strict;
use warnings;
use Test::More;
use FindBin;
use lib "$FindBin::Bin/lib";
use TestKit qw(source_dir scratch_dir spit run);

my $root = source_dir();
plan skip_all => 'no Windows build (tools/build-windows.sh builds it where mingw-w64 and wine exist)'
    unless -f "$root/build-windows/mox.exe";

my $dir = scratch_dir();
my %wine = (WINEPREFIX => "$root/build-windows/wine", WINEDEBUG => '-all', WINEDLLOVERRIDES => 'mscoree,mshtml=',
    TMPDIR => "$dir/tmp");
mkdir "$dir/tmp";

# Packs for Windows; the packing's result.
sub pack_windows { run(["$root/tools/mox-pack", '--windows', '-q', @_], cwd => $dir) }

# A run of a packed file under wine; its text-mode line ends read as this machine's.
sub wine_run {
    my ($exe, $args, %env) = @_;
    my $r = run(['wine', $exe, @$args], env => { %wine, %env }, cwd => $dir);
    s/\r\n/\n/g for @$r{qw(out err)};
    return $r;
}

# The private directories below the temporary directory the runs are given.
sub private_dirs { my ($base) = @_; [grep { -d } glob "$base/mox-*/{cache,temp}-*"] }

spit("$dir/hello.pl", qq{print "hello \@ARGV\\n";\nexit 3;\n});
my $r = pack_windows('-o', "$dir/hello.exe", "$dir/hello.pl");
is $r->{status}, 0, 'hello.pl packed for Windows' or diag $r->{err};
$r = wine_run("$dir/hello.exe", ['world']);
is $r->{out}, "hello world\n", 'wine hello.exe world prints its greeting' or diag $r->{err};
is $r->{status}, 3, "and exits with the program's status";

subtest 'arguments, the environment, a data file, core native extensions and a die' => sub {
    spit("$dir/data.txt", "carried data\n");
    spit("$dir/probe.pl", <<'PERL');
use strict;
use warnings;
use File::Basename qw(dirname);
use POSIX qw(floor);
use List::Util qw(sum);
use Storable qw(dclone);
use IO::File;
use Errno qw(ENOENT);
open my $data, '<', dirname(__FILE__) . '/data.txt' or die "no data: $!\n";
print "args: ", join('|', @ARGV), "\n";
print "env: $ENV{MOX_PROBE}, ", (defined $ENV{mox_probe} ? 'without case' : 'with case'), "\n";
print "data: ", scalar <$data>;
print "core: $^O ", floor(2.5), ' ', sum(1 .. 4), ' ', dclone([7])->[0], ' ', (IO::File->new('nowhere.txt') ? 'open' : $! == ENOENT ? 'ENOENT' : "other $!"), "\n";
$! = 0, die "the end\n" if $ARGV[0] eq "die";
exit 0;
PERL
    my $r = pack_windows('-o', "$dir/probe.exe", '-a', "$dir/data.txt=script/data.txt", "$dir/probe.pl");
    is $r->{status}, 0, 'packed' or return diag $r->{err};
    for my $case (['two words', 'x'], ['die']) {
        my $r = wine_run("$dir/probe.exe", $case, MOX_PROBE => 'set');
        my $dies = $case->[0] eq 'die';
        is $r->{out}, 'args: ' . join('|', @$case) . "\nenv: set, without case\ndata: carried data\n"
            . "core: MSWin32 2 10 7 ENOENT\n", "run with @$case" or diag $r->{err};
        is $r->{status}, $dies ? 255 : 0, $dies ? 'a die gives 255' : 'status 0';
        is $r->{err}, $dies ? "the end\n" : '', 'its message' if $dies;
    }
};

subtest 'a later run reuses the cache; clean mode removes the directory' => sub {
    my $base = "$dir/cache-base";
    mkdir $base;
    my $first = wine_run("$dir/hello.exe", ['first'], TMPDIR => $base);
    is $first->{out}, "hello first\n", 'the first run' or diag $first->{err};
    my $dirs = private_dirs($base);
    is scalar @$dirs, 1, 'wrote one private directory' or diag explain $dirs;
    my ($interpreter) = glob "$dirs->[0]/perl5*.dll";
    ok $interpreter, 'holding the interpreter library' or return;
    my $mtime = (stat $interpreter)[9];
    utime $mtime - 100, $mtime - 100, $interpreter;
    my $later = wine_run("$dir/hello.exe", ['later'], TMPDIR => $base);
    is $later->{out}, "hello later\n", 'a later run' or diag $later->{err};
    is_deeply private_dirs($base), $dirs, 'in the same directory';
    is +(stat $interpreter)[9], $mtime - 100, 'which it did not write again';

    my $clean_base = "$dir/clean-base";
    mkdir $clean_base;
    my $r = pack_windows('--clean', '-o', "$dir/clean.exe", "$dir/hello.pl");
    is $r->{status}, 0, 'packed with --clean' or return diag $r->{err};
    $r = wine_run("$dir/clean.exe", ['clean'], TMPDIR => $clean_base);
    is $r->{out}, "hello clean\n", 'a clean run' or diag $r->{err};
    is $r->{status}, 3, 'its status';
    is_deeply private_dirs($clean_base), [], 'left no private directory';
};

subtest "libraries of the private directory's names in the current directory are not loaded" => sub {
    my $cwd = "$dir/planted";
    mkdir $_ for $cwd, "$dir/planted-base";
    my ($interpreter) = map { m{([^/]+)\z} } glob "$root/build-windows/perl/perl-*/perl5*.dll";
    spit("$cwd/$_", "not a library\n") for 'mox-host.dll', $interpreter;
    for my $case (['hello.exe', 'in the launcher'], ['clean.exe', 'in the host program (clean mode)']) {
        my $r = run(['wine', "$dir/$case->[0]", 'planted'], env => { %wine, TMPDIR => "$dir/planted-base" }, cwd => $cwd);
        $r->{out} =~ s/\r\n/\n/g;
        is $r->{out}, "hello planted\n", "the host runs $case->[1]" or diag $r->{err};
    }
};

subtest "this machine's native parts are left out, named" => sub {
    spit("$dir/natives.pl", "use Socket (); use List::Util (); print qq{natives\\n};\n");
    my $r = pack_windows('-o', "$dir/natives.exe", "$dir/natives.pl");
    is $r->{status}, 0, 'packed' or return diag $r->{err};
    # Socket is no core extension of the Windows interpreter (yet): left out; List::Util is one.
    like $r->{err}, qr/^mox-pack: left out of the Windows file, which cannot load this machine's native parts: .*\bSocket \(a native extension; the Windows interpreter has no build of it\)/m,
        'says which and why' if !-f glob("$root/build-windows/perl/perl-*/lib/auto/Socket/Socket.dll");
    unlike $r->{err}, qr/List::Util/, "not the Windows interpreter's own";
};

subtest 'the screenshot tool packed as a Windows file prints its usage' => sub {
    my $r = pack_windows('-o', "$dir/snapwick.exe", '-e', "$root/app/script/main.pl", '-X', 'IO::Socket::SSL',
        "$root/app/script/snapwick.pl");
    is $r->{status}, 0, 'packed' or return diag $r->{err};
    my $linux = run(["$root/build/snapwick", '-help'], env => { TMPDIR => "$dir/tmp" });
    $r = wine_run("$dir/snapwick.exe", ['-help']);
    is $r->{out}, $linux->{out}, 'its usage, as the Linux file prints it' or diag $r->{err};
    is $r->{status}, $linux->{status}, 'and its status';
};

done_testing;
