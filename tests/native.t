# Native extensions from the payload: a library carried as a record, one that
# lives only in the archive, reuse on the second run.
use strict;
use warnings;
use Test::More;
use FindBin;
use lib "$FindBin::Bin/lib";
use TestKit qw(build_dir scratch_dir slurp run);
use MoxPayload qw(run_packed zip_of inspect);
use Compress::Zlib qw(crc32);
use File::Find;

my $dir = scratch_dir();
mkdir "$dir/tmp";

sub system_file {
    my ($name) = @_;
    for my $d (@INC) { return "$d/$name" if -f "$d/$name" }
    die "no $name";
}
my $socket = slurp(system_file('auto/Socket/Socket.so'));

# Packed by the mox tool, so the bootstrap's own modules (XSLoader among
# them, which must hand every load to DynaLoader) come from records, and
# Fcntl's library with them.
my $exe = "$dir/native";
zip_of({
    'lib/Socket.pm'              => slurp(system_file('Socket.pm')),
    'lib/auto/Socket/Socket.so'  => $socket,
    'lib/auto/Socket/Socket.bs'  => '',
    'lib/auto/Socket/Socket.exp' => "exports\n",
    'script/main.pl' => 'require Fcntl; require Socket; print "$ENV{MOX_TEMP}\n", '
        . 'join("\n", @DynaLoader::dl_shared_objects), "\n";',
})->writeToFileNamed("$dir/native.mox");
my $packing = run([build_dir() . '/mox', '-q', '-B', "-O$exe", "$dir/native.mox"],
                  env => { TMPDIR => "$dir/tmp", PERL5LIB => undef });
is $packing->{status}, 0, 'packed' or diag $packing->{err};
my ($util_record) = grep { $_->{name} eq 'auto/Fcntl/Fcntl.so' } @{ inspect($exe)->{records} };
ok $util_record, "Fcntl's library is a record";

sub files_of {
    my ($d) = @_;
    my %f;
    find(sub { $f{$File::Find::name} = join ':', (stat $_)[1, 9] if -f }, $d);
    return \%f;
}

my $r = run_packed($exe, [], tmpdir => "$dir/tmp", env => { PERL5LIB => undef });
is $r->{status}, 0, 'Fcntl and Socket load' or diag $r->{err};
my ($temp, @loaded) = split /\n/, $r->{out};
my $util_copy   = "$temp/$util_record->{crc}.so";
my $socket_copy = sprintf '%s/%08x.so', $temp, crc32($socket);
is_deeply [grep { index($_, "$temp/") != 0 } @loaded], [],
    "every native library was loaded from the private directory, none from the interpreter's directories";
ok((grep { $_ eq $util_copy } @loaded), "Fcntl from the record's copy");
ok((grep { $_ eq $socket_copy } @loaded), "Socket from the archive member's copy under its CRC name");
is slurp("$temp/Socket.so"), $socket, 'Socket written under its own name as a companion';
ok !-e "$temp/Socket.bs" && !-e "$temp/Socket.exp", 'the files beside it are not written';
ok !-e "$temp/Fcntl.so", 'the record is written only under its CRC name';

my $before = files_of($temp);
utime 1_000_000, 1_000_000, $_ for grep { /\.so\z/ } keys %$before;
$before = files_of($temp);
$r = run_packed($exe, [], tmpdir => "$dir/tmp", env => { PERL5LIB => undef });
is $r->{status}, 0, 'second run';
my $after = files_of($temp);
is_deeply [grep { /\.so\z/ && $after->{$_} ne $before->{$_} } keys %$after], [],
    'the second run writes no library';

done_testing;
