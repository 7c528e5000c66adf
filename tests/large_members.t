# Archive members larger than a first run inflates whole: written as they
# are inflated, with the memory of a small program whatever their size, and
# checked as whole ones are (a damaged one leaves nothing of itself). One is
# deflated in segments as packing writes large files, which a first run
# inflates side by side; a segment list that lies leaves nothing of it.
use strict;
use warnings;
use Test::More;
use FindBin;
use lib "$FindBin::Bin/lib";
use TestKit qw(build_dir source_dir run scratch_dir slurp spit cache_dir);
use MoxPayload qw(write_packed);
use Archive::Zip;
use File::Find;
use lib source_dir() . '/lib';
use MOX::Zip::Segments;

# Lines of pseudo-random hexadecimal digits: deflate halves them.
sub data_of {
    my ($megabytes, $seed) = @_;
    my $x = $seed;
    return join '', map { $x = ($x * 1103515245 + 12345) % 2147483648; sprintf "%08x%08x\n", $x, $_ } 1 .. $megabytes * 61680;
}

my %content = ('lib/big.dat' => data_of(24, 1), 'lib/stored.dat' => data_of(3, 2), 'lib/small.dat' => "small\n",
               'lib/segmented.dat' => data_of(20, 3));
my $dir = scratch_dir();
spit("$dir/segmented.dat", $content{'lib/segmented.dat'});

# The archive: the big member deflated, one stored, a small one, and one in
# segments.
sub archive {
    my (%replace) = @_;
    my %members = (%content, %replace, 'script/main.pl' => 'print "fine\n";');
    my $zip = Archive::Zip->new;
    for my $name (sort keys %members) {
        my $m = $members{$name} eq $content{'lib/segmented.dat'}
            ? MOX::Zip::Segments::add_file($zip, "$dir/segmented.dat", $name, 9)
            : $zip->addString($members{$name}, $name);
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

subtest 'the segmented member is an ordinary deflated member' => sub {
    write_packed("$dir/large", archive => archive());
    my $zip = Archive::Zip->new("$dir/large");
    my $member = $zip->memberNamed('lib/segmented.dat');
    my $segments = MOX::Zip::Segments::of_field($member->cdExtraField);
    cmp_ok scalar @$segments, '>', 1, 'its extra field lists segments';
    is $member->contents, $content{'lib/segmented.dat'}, 'a reader that knows nothing of them inflates it whole';
    my $r = run(['unzip', '-tq', "$dir/large"]);
    is $r->{status}, 0, 'unzip finds the archive sound' or diag $r->{out}, $r->{err};
    $r = run([source_dir() . '/tools/mox-inspect', "$dir/large"]);
    is $r->{status}, 0, 'mox-inspect finds its segments sound' or diag $r->{err};
    like $r->{out}, qr{^member: lib/segmented\.dat \(\d+ bytes, deflated, in ${\scalar @$segments} segments of \d+/\d+ }m,
        'and shows them';
};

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
    cmp_ok $more, '<', 8 * 1024, "47 MB of members take less than 8 MB more memory than a small program ($more KB)";
};

# A stream whose last bytes are taken in before its last content is out (a
# long run of zeros ends in a match that one output piece does not hold).
subtest 'a stream that ends before its content is out' => sub {
    my $zeros = "\0" x (40 * 1024 * 1024 + 1);
    my $zip = Archive::Zip->new;
    $zip->addString('print "fine\n";', 'script/main.pl');
    my $m = $zip->addString($zeros, 'lib/zeros.dat');
    $m->desiredCompressionMethod(Archive::Zip::COMPRESSION_DEFLATED());
    write_packed("$dir/zeros", archive => $zip);
    my $r = first_run("$dir/zeros");
    is $r->{out}, "fine\n", 'the program runs' or diag $r->{err};
    my $copy = cache_dir($r->{base}, "$dir/zeros") . '/inc/lib/zeros.dat';
    ok -e $copy && slurp($copy) eq $zeros, 'the member is written whole';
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
    push @cases, segment_cases($bytes);
    for my $case (@cases) {
        my ($what, $at, $patch) = @$case;
        my $copy = $bytes;
        substr($copy, $at, length $patch) = $patch;
        spit("$dir/damaged", $copy, 0755);
        my $r = first_run("$dir/damaged");
        # The program needs no data file: it runs, without the tree.
        ok $r->{status} == 0 && $r->{out} eq "fine\n" || $r->{err} =~ m{lib/(?:big|segmented)\.dat.*damaged},
            "$what: a correct run, or a failure naming the member" or diag explain $r;
        is_deeply [grep { m{/inc/|/(?:big|segmented)\.dat} } files_below($r->{base})], [],
            "$what: no tree, nothing of the member";
        next unless $what =~ /segment/;
        $r = run([source_dir() . '/tools/mox-inspect', "$dir/damaged"]);
        ok $r->{status} == 1 && $r->{err} =~ m{invariant broken: member lib/segmented\.dat: }, "$what: mox-inspect says so"
            or diag $r->{err};
    }
};

# Damage to the segmented member: a byte of one of its segments, or a
# segment list that lies about where they are (each change keeps the
# member's own lengths and CRC, which a reader of the whole stream finds
# sound).
sub segment_cases {
    my ($bytes) = @_;
    my $name = 'lib/segmented.dat';
    my $entry = rindex($bytes, $name) - 46;
    die 'no central directory entry' unless substr($bytes, $entry, 4) eq "PK\001\002";
    my ($extra_length, $local) = unpack 'v x10 V', substr($bytes, $entry + 30, 16);
    my $field_at = $entry + 46 + length $name;
    my ($id, $length, @v) = unpack 'v v V*', substr($bytes, $field_at, $extra_length);
    die 'no segment list' unless $id == $MOX::Zip::Segments::FIELD_ID && @v >= 6;
    my $data_at = $local + 30 + length($name) + unpack('v', substr($bytes, $local + 28, 2));
    my $list = sub { my @w = @v; $_[0]->(\@w); [$field_at + 4, pack 'V*', @w] };
    return (
        ['a byte of its second segment', $data_at + $v[0] + 1000, chr(ord(substr($bytes, $data_at + $v[0] + 1000, 1)) ^ 0x55)],
        map { [$_->[0], @{ $list->($_->[1]) }] }
        ['a segment boundary moved by a byte', sub { $_[0][0] += 1; $_[0][2] -= 1 }],
        ['content split elsewhere than the stream', sub { $_[0][1] += 65536; $_[0][3] -= 65536 }],
        ['segment lengths that do not add up', sub { $_[0][1] += 1 }],
        ['compressed lengths that do not add up', sub { $_[0][2] += 1 }],
        ['two segments listed the other way round', sub { @{ $_[0] }[0 .. 3] = @{ $_[0] }[2, 3, 0, 1] }],
        ['a segment of no bytes', sub { $_[0][3] += $_[0][1]; $_[0][1] = 0 }],
        ['a segment past the member', sub { $_[0][0] += 1 << 30; $_[0][2] -= 1 << 30 }],
    ), ['a segment list longer than its field', $field_at + 2, pack('v', $length + 8)];
}

# The base directory fills while the big member is written: the first run
# works without the tree or fails with a message, and leaves nothing of the
# member; a run with room writes it whole.
subtest 'a large member on a disk that fills' => sub {
    write_packed("$dir/large", archive => archive()) unless -e "$dir/large";
    spit("$dir/big.expected", $content{'lib/big.dat'});
    my $size = 72 * 1024 * 1024;
    my $script = "head -c " . ($size - 20 * 1024 * 1024) . " /dev/zero > /small/filler\n"
        . "TMPDIR=/small $dir/large >$dir/out1 2>$dir/err1; echo \"first \$?\"\n"
        . "echo \"left \$(find /small -name 'big.dat*' -o -name 'segmented.dat*' -o -name '*.partial' | wc -l)\"\n"
        . "rm -f /small/filler\n"
        . "TMPDIR=/small $dir/large >$dir/out2 2>$dir/err2; echo \"second \$?\"\n"
        . "cmp -s /small/mox-*/cache-*/inc/lib/big.dat $dir/big.expected &&"
        . " cmp -s /small/mox-*/cache-*/inc/lib/segmented.dat $dir/segmented.dat && echo whole\n";
    my %env = (PERL5LIB => source_dir() . '/lib', map { $_ => undef } grep { /^MOX_/ } keys %ENV);
    my $r = run(['bwrap', '--dev-bind', '/', '/', '--size', $size, '--tmpfs', '/small', 'sh', '-c', $script],
                env => \%env);
    my ($first, $left, $second, $whole) = $r->{out} =~ /\Afirst (\d+)\nleft (\d+)\nsecond (\d+)\n(whole)?/;
    ok defined $first && ($first == 0 && slurp("$dir/out1") eq "fine\n" || slurp("$dir/err1") =~ /\S/),
        'the first run: a correct run, or a failure with a message' or diag explain $r;
    is $left, 0, 'nothing of the member left, no temporary file';
    is $second, 0, 'a run with room';
    ok $whole, 'writes the members whole';
};

done_testing;
