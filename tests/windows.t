# The Windows interpreter that tools/build-windows.sh builds runs under wine
# with its core native extensions, the pure-Perl modules taken from this
# machine's perl (the same version).
use strict;
use warnings;
use Test::More;
use FindBin;
use lib "$FindBin::Bin/lib";
use Config;
use TestKit qw(source_dir scratch_dir spit slurp run start_ftp);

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

# The screenshot tool's source, as on Linux: its usage and status, and a
# complaint about an option.
my $snapwick = source_dir() . '/app/script/snapwick.pl';
for my $args (['-help'], ['-bogus', '-help']) {
    my $linux = run(['perl', $snapwick, @$args]);
    $r = windows_perl($snapwick, @$args);
    is_deeply [@$r{qw(out err status)}], [@$linux{qw(out err status)}], "snapwick @$args as on Linux";
}

# Its upload: Net::FTP (IO::Socket, Socket, Errno) storing a file on a
# loopback FTP server of this machine, in passive mode.
my $ftp = start_ftp();
spit("$dir/shot.jpg", "JPEG\0\x{ff}data");
spit("$dir/upload.pl", <<'PERL');
use Net::FTP; use Getopt::Long; use File::Copy; use Time::Local; use POSIX qw(strftime);
my ($port, $user, $password, $file) = @ARGV;
my $ftp = Net::FTP->new('127.0.0.1', Port => $port, Passive => 1, Timeout => 60) or die "connect: $@\n";
$ftp->login($user, $password) or die 'login: ', $ftp->message;
$ftp->binary or die 'binary: ', $ftp->message;
$ftp->put($file, 'shot.jpg') or die 'put: ', $ftp->message;
print join(' ', $ftp->ls), "\n";
$ftp->quit;
print strftime('%Y-%m-%d', gmtime(timegm(0, 0, 0, 2, 0, 2027))), "\n";
PERL
$r = windows_perl("$dir/upload.pl", @$ftp{qw(port user password)}, "$dir/shot.jpg");
is $r->{out}, "shot.jpg\n2027-01-02\n", 'Net::FTP uploads to a loopback server' or diag $r->{err};
is slurp("$ftp->{home}/shot.jpg"), "JPEG\0\x{ff}data", 'the file arrives whole';

# Socket's address routines, Errno's names and Encode's tables.
spit("$dir/socket-encode.pl", <<'PERL');
use Socket qw(inet_aton inet_ntoa pack_sockaddr_in unpack_sockaddr_in inet_pton inet_ntop getaddrinfo AF_INET6
    AI_NUMERICHOST);
use Errno qw(ENOENT); use POSIX ();
use Encode qw(encode decode);
my ($port, $ip) = unpack_sockaddr_in(pack_sockaddr_in(8021, inet_aton('127.0.0.1')));
print "$port ", inet_ntoa($ip), ' ', inet_ntop(AF_INET6, inet_pton(AF_INET6, 'fe80::1:2')), "\n";
my ($err, $found) = getaddrinfo('127.0.0.1', 21, { flags => AI_NUMERICHOST });
print 'getaddrinfo ', join(' ', "'$err'", unpack_sockaddr_in($found->{addr})) =~ s/\0/./gr, "\n";
open(my $fh, '<', "$ARGV[0]/missing") or print 'errno ', ($!{ENOENT} && ENOENT == POSIX::ENOENT() ? 'named' : $!), "\n";
binmode STDOUT;
for my $name (qw(UTF-8 shiftjis euc-jp iso-2022-jp euc-kr gb2312 big5 UTF-16LE cp1252)) {
    my $text = $name eq 'cp1252' ? "caf\x{e9} \x{20ac}" : $name =~ /kr/ ? "\x{d55c}\x{ad6d}" : "\x{65e5}\x{672c}";
    my $bytes = encode($name, $text);
    printf "%s %s %s\n", $name, unpack('H*', $bytes), decode($name, $bytes) eq $text ? 'back' : 'changed';
}
PERL
$r = windows_perl("$dir/socket-encode.pl", $dir);
my $linux = run(['perl', "$dir/socket-encode.pl", $dir]);
is $r->{out}, $linux->{out}, 'Socket, Errno and Encode answer as on Linux' or diag $r->{err};
like $r->{out}, qr/^8021 127\.0\.0\.1 fe80::1:2\ngetaddrinfo '' 21 \x7f\.\.\x01\nerrno named\nUTF-8 e697a5e69cac back\n/,
    'the round trips';
like $r->{out}, qr/^shiftjis 93fa967b back\n.*^euc-kr c7d1b1b9 back\n.*^cp1252 636166e92080 back\n/ms, 'the CJK tables';

# The other core extensions, each with a use of its own, and lib.pm.
my @others = (
    ['Win32', 'Win32::GetOSName() =~ /^Win/ ? "named" : Win32::GetOSName()', 'named'],
    ['Win32API::File', 'Win32API::File::GetLogicalDrives() ? "drives" : $^E', 'drives'],
    ['IO::Compress::Gzip', 'my $in = "snap " x 50; IO::Compress::Gzip::gzip(\\$in => \\my $gz);'
        . ' require IO::Uncompress::Gunzip; IO::Uncompress::Gunzip::gunzip(\\$gz => \\my $back);'
        . ' length($gz) < length($in) && $back eq $in ? "zlib" : "changed"', 'zlib'],
    ['Compress::Raw::Bzip2', 'my $bz = Compress::Raw::Bzip2->new; $bz->bzdeflate("x" x 99, my $out); $bz->bzclose($out);'
        . ' substr $out, 0, 3', 'BZh'],
    ['Hash::Util::FieldHash', 'Hash::Util::FieldHash::fieldhash(\\my %h); { my $key = []; $h{$key} = 1 } scalar keys %h', '0'],
    ['Time::Piece', 'Time::Piece->strptime("2027-01-02", "%Y-%m-%d")->yday', '1'],
    ['Math::BigInt', 'Math::BigInt->import(lib => "FastCalc"); Math::BigInt->config->{lib} . " " . 2 ** Math::BigInt->new(70)',
        'Math::BigInt::FastCalc 1180591620717411303424'],
    ['Safe', 'Safe->new->reval("6 * 7")', '42'],
    ['Unicode::Collate', 'join ",", map { ord } Unicode::Collate->new->sort("b", "A", "\x{e1}", "a")', '97,65,225,98'],
    ['Unicode::Normalize', 'Unicode::Normalize::NFD("\x{e9}") eq "e\x{301}" ? "decomposed" : "not"', 'decomposed'],
    ['Filter::Util::Call', 'defined &Filter::Util::Call::filter_add ? "filter" : "none"', 'filter'],
    ['SDBM_File', 'require Fcntl; tie(my %db, "SDBM_File", "$ARGV[0]/db", Fcntl::O_RDWR() | Fcntl::O_CREAT(), 0666)'
        . ' or die $!; $db{k} = "v"; untie %db; tie %db, "SDBM_File", "$ARGV[0]/db", Fcntl::O_RDONLY(), 0; $db{k}', 'v'],
    ['File::DosGlob', 'scalar(() = File::DosGlob::glob("$ARGV[0]/*.pl")) > 2 ? "globbed" : "none"', 'globbed'],
    ['I18N::Langinfo', 'defined I18N::Langinfo::langinfo(I18N::Langinfo::CODESET()) ? "codeset" : "none"', 'codeset'],
    ['PerlIO::via', '"via"', 'via'],
    ['Sys::Syslog', 'Sys::Syslog::LOG_ERR()', '3'],
    ['lib', 'lib->import("Z:/x"); $INC[0]', 'Z:/x'],
);
spit("$dir/others.pl", join '', map { "require $_->[0]; print do { $_->[1] }, \"\\n\";\n" } @others);
$r = windows_perl("$dir/others.pl", $dir);
is_deeply [split /\n/, $r->{out}], [map { $_->[2] } @others], 'the other core extensions' or diag $r->{err};

done_testing;
