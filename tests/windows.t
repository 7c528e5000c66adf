# The Windows interpreter that tools/build-windows.sh builds runs under wine
# with its core native extensions, the pure-Perl modules taken from this
# machine's perl (the same version).
use strict;
use warnings;
use Test::More;
use FindBin;
use lib "$FindBin::Bin/lib";
use Config;
use TestKit qw(source_dir scratch_dir spit run);

my ($tree) = glob source_dir() . "/build-windows/perl/perl-$Config{version}";
plan skip_all => 'no Windows interpreter (tools/build-windows.sh builds it where mingw-w64 and wine exist)'
    unless $tree && -f "$tree/perl.exe" && -f "$tree/.mox-built";

my %wine = (WINEPREFIX => source_dir() . '/build-windows/wine', WINEDEBUG => '-all', WINEDLLOVERRIDES => 'mscoree,mshtml=');
# Its own lib first (Config, XSLoader, DynaLoader and the native parts), then this machine's pure-Perl modules.
my @inc = map { "-I$_" } "$tree/lib", grep { -d } '/usr/lib/x86_64-linux-gnu/perl-base', $Config{archlibexp},
    $Config{privlibexp};
# A run of it; its text-mode line ends read as this machine's.
sub windows_perl {
    my $r = run(['wine', "$tree/perl.exe", @inc, @_], env => \%wine);
    s/\r\n/\n/g for @$r{qw(out err)};
    return $r;
}

my $dir = scratch_dir();
spit("$dir/core.pl", <<'PERL');
use POSIX qw(floor); use List::Util qw(sum); use Storable qw(dclone); use Fcntl qw(O_RDONLY); use Cwd qw(getcwd);
use Data::Dumper; use Digest::MD5 qw(md5_hex); use MIME::Base64; use Time::HiRes ();
$Data::Dumper::Indent = 0;
print join(' ', $^O, floor(2.7), sum(1 .. 4), dclone([7])->[0], O_RDONLY, getcwd() ? 'cwd' : 'none',
    Dumper([1]), md5_hex('a'), encode_base64('ab', '')), "\n";
print 'environment names ', (defined $ENV{path} && $ENV{path} eq $ENV{PATH} ? 'without case' : 'with case'), "\n";
exit 5;
PERL
my $r = windows_perl("$dir/core.pl");
is $r->{out}, "MSWin32 2 10 7 0 cwd \$VAR1 = [1]; 0cc175b9c0f1b6a831c399e269772661 YWI=\nenvironment names without case\n",
    'the core extensions load and work' or diag $r->{err};
is $r->{status}, 5, "the script's exit status";
$r = windows_perl('-MConfig', '-e', 'print "$Config{archname} $Config{dlext} $]\n"; die "late\n"');
is $r->{out}, "MSWin32-x64-multi-thread dll $]\n", 'its configuration';
is_deeply [@$r{qw(err status)}], ["late\n", 255], 'a die gives 255';

done_testing;
