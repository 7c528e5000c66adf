# Archive members larger than a first run inflates whole: written as they
# are inflated, with the memory of a small program whatever their size, and
# checked as whole ones are (a damaged one leaves nothing of itself).
use strict;
use warnings;
use Test::More;
use FindBin;
use lib "$FindBin::Bin/lib";
use TestKit qw(build_dir source_dir run scratch_dir slurp spit cache_dir);
use MoxPayload qw(write_packed);
use Archive::Zip;
use File::Find;

# Lines of pseudo-random hexadecimal digits: deflate halves them.
sub data_of {
    my ($megabytes, $seed) = @_;
    my $x = $seed;
    return join '', map { $x = ($x * 1103515245 + 12345) % 2147483648; sprintf "%08x%08x\n", $x, $_ } 1 .. $megabytes * 61680;
}

my %content = ('lib/big.dat' => data_of(24, 1), 'lib/stored.dat' => data_of(3, 2), 'lib/small.dat' => "small\n");

# The archive: the big member deflated, one stored, and a small one.
sub archive {
    my (%replace) = @_;
    my %members = (%content, %replace, 'script/main.pl' => 'print "fine\n";');
    my $zip = Archive::Zip->new;
    for my $name (sort keys %members) {
        my $m = $zip->addString($members{$name}, $name);
        $m->desiredCompressionMethod($name eq 'lib/stored.dat' ? Archive::Zip::COMPRESSION_STORED()
                                                               : Archive::Zip::COMPRESSION_DEFLATED());
        $m->unixFileAttributes(0644);
    }
    return $zip;
}

# A first run of the file under a fresh base directory, with its peak
# memory (KB).
sub first_run {
    my ($exe) = @_;
    my $base = scratch_dir();
    my %env = (TMPDIR => $base, PERL5LIB => source_dir() . '/lib', map { $_ => undef } grep { /^MOX_/ } keys %ENV);
    my $r = run(['/usr/bin/time', '-f', 'peak %M', $exe], env => \%env);
    ($r->{peak}) = $r->{err} =~ s/^peak (\d+)\n//m ? $1 : undef;
    $r->{base} = $base;
    return $r;
}

sub files_below {
    my ($dir) = @_;
    my @f;
    find({ wanted => sub { push @f, $File::Find::name if -f }, no_chdir => 1 }, $dir);
    return @f;
}

my $dir = scratch_dir();

subtest 'large members are written whole, in bounded memory' => sub {
    write_packed("$dir/small", archive => archive(map { $_ => "x\n" } keys %content));
    write_packed("$dir/large", archive => archive());
    my $small = first_run("$dir/small");
    my $large = first_run("$dir/large");
    is $large->{out}, "fine\n", 'the program runs' or diag $large->{err};
    my $tree = cache_dir($large->{base}, "$dir/large") . '/inc';
    for my $name (sort keys %content) {
        ok slurp("$tree/$name") eq $content{$name}, "$name is written whole";
    }
    my $more = $large->{peak} - $small->{peak};
    cmp_ok $more, '<', 8 * 1024, "27 MB of members take less than 8 MB more memory than a small program ($more KB)";
};

# Each case damages the big member in its central directory entry, which
# the first run reads, or in its compressed bytes: its first bytes are
# written before the damage shows. A tree with a damaged member is not put
# in place.
subtest 'a damaged large member' => sub {
    write_packed("$dir/intact", archive => archive());
    my $bytes = slurp("$dir/intact");
    # The name's last place is its central directory entry's (the data are
    # hexadecimal digits).
    my $entry = rindex($bytes, 'lib/big.dat') - 46;
    die 'no central directory entry' unless substr($bytes, $entry, 4) eq "PK\001\002";
    my ($crc, $compressed, $size, $local) = unpack 'V V V x14 V', substr($bytes, $entry + 16, 30);
    my $data_end = $local + 30 + length('lib/big.dat') + unpack('v', substr($bytes, $local + 28, 2)) + $compressed;
    my @cases = (
        ['its CRC', $entry + 16, pack('V', $crc ^ 1)],
        ['a longer size', $entry + 24, pack('V', $size + 1)],
        ['a shorter size', $entry + 24, pack('V', $size - 1)],
        ['a byte near its end', $data_end - 100, chr(ord(substr($bytes, $data_end - 100, 1)) ^ 0x55)],
    );
    for my $case (@cases) {
        my ($what, $at, $patch) = @$case;
        my $copy = $bytes;
        substr($copy, $at, length $patch) = $patch;
        spit("$dir/damaged", $copy, 0755);
        my $r = first_run("$dir/damaged");
        # The program needs no data file: it runs, without the tree.
        ok $r->{status} == 0 && $r->{out} eq "fine\n" || $r->{err} =~ m{lib/big\.dat.*damaged},
            "$what: a correct run, or a failure naming the member" or diag explain $r;
        is_deeply [grep { m{/inc/|/big\.dat} } files_below($r->{base})], [], "$what: no tree, nothing of the member";
    }
};

# The base directory fills while the big member is written: the first run
# works without the tree or fails with a message, and leaves nothing of the
# member; a run with room writes it whole.
subtest 'a large member on a disk that fills' => sub {
    write_packed("$dir/large", archive => archive()) unless -e "$dir/large";
    spit("$dir/big.expected", $content{'lib/big.dat'});
    my $size = 48 * 1024 * 1024;
    my $script = "head -c " . ($size - 20 * 1024 * 1024) . " /dev/zero > /small/filler\n"
        . "TMPDIR=/small $dir/large >$dir/out1 2>$dir/err1; echo \"first \$?\"\n"
        . "echo \"left \$(find /small -name 'big.dat*' -o -name '*.partial' | wc -l)\"\n"
        . "rm -f /small/filler\n"
        . "TMPDIR=/small $dir/large >$dir/out2 2>$dir/err2; echo \"second \$?\"\n"
        . "cmp -s /small/mox-*/cache-*/inc/lib/big.dat $dir/big.expected && echo whole\n";
    my %env = (PERL5LIB => source_dir() . '/lib', map { $_ => undef } grep { /^MOX_/ } keys %ENV);
    my $r = run(['bwrap', '--dev-bind', '/', '/', '--size', $size, '--tmpfs', '/small', 'sh', '-c', $script],
                env => \%env);
    my ($first, $left, $second, $whole) = $r->{out} =~ /\Afirst (\d+)\nleft (\d+)\nsecond (\d+)\n(whole)?/;
    ok defined $first && ($first == 0 && slurp("$dir/out1") eq "fine\n" || slurp("$dir/err1") =~ /\S/),
        'the first run: a correct run, or a failure with a message' or diag explain $r;
    is $left, 0, 'nothing of the member left, no temporary file';
    is $second, 0, 'a run with room';
    ok $whole, 'writes the member whole';
};

done_testing;
