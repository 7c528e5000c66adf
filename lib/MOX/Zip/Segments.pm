package MOX::Zip::Segments;
# Large members deflated in segments: the deflate stream is fully flushed
# (its history reset, byte-aligned) every few megabytes, so that each
# segment inflates on its own and a first run inflates them side by side.
# The stream stays one ordinary deflate stream that any reader inflates
# whole. The segments' lengths are in the member's central directory extra
# field: ID 0x786d, then per segment its compressed and its content length
# (32 bits each, little-endian), in order.
use strict;
use Compress::Raw::Zlib qw(Z_OK Z_STREAM_END Z_FULL_FLUSH Z_FINISH MAX_WBITS);
use Archive::Zip qw(:CONSTANTS);

our $FIELD_ID = 0x786d;

# Members of this size and more are segmented; a segment holds at least
# this much, and a member at most this many segments: each flush costs a
# few hundred bytes of compression, and a first run has about as many
# threads.
our $SMALLEST_SEGMENTED = 4 << 20;
our $SMALLEST_SEGMENT = 1 << 20;
our $MOST_SEGMENTS = 8;

# The content length of each of a member's segments (a whole number of
# 64 KB but the last); one segment for a member too small to share.
sub segment_lengths {
    my ($size) = @_;
    return ($size) if $size < $SMALLEST_SEGMENTED;
    my $length = int(($size + $MOST_SEGMENTS - 1) / $MOST_SEGMENTS);
    $length = $SMALLEST_SEGMENT if $length < $SMALLEST_SEGMENT;
    $length = ($length + 0xffff) & ~0xffff;
    my @lengths = ($length) x int($size / $length);
    push @lengths, $size % $length if $size % $length;
    return @lengths;
}

# The file's content deflated (at the level given) into a new temporary
# file, flushed at each segment's end: { file => the File::Temp, crc,
# size, segments => [[compressed, size], ...] }.
sub deflate_file {
    my ($path, $level) = @_;
    open my $in, '<:raw', $path or die "$path: $!\n";
    my $size = -s $in;
    require File::Temp;
    my $out = File::Temp->new;
    binmode $out;
    my ($deflater, $status) = Compress::Raw::Zlib::Deflate->new(-Level => $level, -WindowBits => -MAX_WBITS(),
                                                                  -AppendOutput => 1);
    die "deflate: $status\n" unless $status == Z_OK;
    my ($crc, @segments) = (0);
    my @lengths = segment_lengths($size);
    for my $i (0 .. $#lengths) {
        my ($left, $written) = ($lengths[$i], 0);
        while ($left > 0) {
            my $n = read($in, my $piece, $left < 1 << 20 ? $left : 1 << 20);
            die "$path: " . (defined $n ? 'it shrank while read' : $!) . "\n" unless $n;
            $crc = Compress::Raw::Zlib::crc32($piece, $crc);
            $left -= $n;
            my $deflated = '';
            $deflater->deflate($piece, $deflated) == Z_OK or die "deflate failed\n";
            $deflater->flush($deflated, $i < $#lengths ? Z_FULL_FLUSH : Z_FINISH) == Z_OK or die "deflate failed\n"
                if $left == 0;
            print $out $deflated or die "$!\n";
            $written += length $deflated;
        }
        push @segments, [$written, $lengths[$i]];
    }
    $out->flush or die "$!\n";
    return { file => $out, crc => $crc, size => $size, segments => \@segments };
}

# The extra field that lists the segments.
sub field {
    my (@segments) = @_;
    return pack 'v v (V V)*', $FIELD_ID, 8 * @segments, map { @$_ } @segments;
}

# The segments an extra field lists ([[compressed, size], ...]); none
# without the field; undef where the field is malformed.
sub of_field {
    my ($extra) = @_;
    while (length $extra >= 4) {
        my ($id, $length) = unpack 'v v', $extra;
        return undef if $length > length($extra) - 4;
        if ($id == $FIELD_ID) {
            return undef if $length % 8 || $length == 0;
            my @values = unpack 'V*', substr($extra, 4, $length);
            return [map { [@values[2 * $_, 2 * $_ + 1]] } 0 .. $length / 8 - 1];
        }
        substr($extra, 0, 4 + $length) = '';
    }
    return [];
}

# Adds the file at path to the archive as the member name, deflated at the
# level given: in segments where it is large enough (the temporary file
# that holds its deflated bytes lives as long as the member).
sub add_file {
    my ($zip, $path, $name, $level) = @_;
    my $member;
    if ((-s $path // 0) >= $SMALLEST_SEGMENTED) {
        my $d = deflate_file($path, $level);
        $member = $zip->addFile($d->{file}->filename, $name) or return;
        # The bytes are deflated already: the member copies them as they are.
        @$member{qw(compressionMethod uncompressedSize crc32 mox_deflated)} =
            (COMPRESSION_DEFLATED, $d->{size}, $d->{crc}, $d->{file});
        $member->cdExtraField(field(@{ $d->{segments} }));
        $member->isTextFile(-T $path);
    } else {
        $member = $zip->addFile($path, $name) or return;
    }
    $member->desiredCompressionMethod(COMPRESSION_DEFLATED);
    $member->desiredCompressionLevel($level);
    return $member;
}

# What is wrong with a member's segments ("" where nothing is), given its
# compressed bytes: each must inflate on its own to its length, and
# together to the member's content.
sub check {
    my ($member, $compressed) = @_;
    my $segments = of_field($member->cdExtraField);
    return 'a malformed segment list' unless defined $segments;
    return '' unless @$segments;
    my ($at, $size, $crc) = (0, 0, 0);
    for my $i (0 .. $#$segments) {
        my ($clen, $ulen) = @{ $segments->[$i] };
        return "segment $i lies outside the member" if $clen == 0 || $ulen == 0 || $at + $clen > length $compressed;
        my ($inflater) = Compress::Raw::Zlib::Inflate->new(-WindowBits => -MAX_WBITS(), -Bufsize => $ulen);
        my $in = substr($compressed, $at, $clen);
        my $status = $inflater->inflate($in, my $out);
        my $ends = $i == $#$segments ? Z_STREAM_END : Z_OK;
        return "segment $i does not inflate on its own to its $ulen bytes"
            if $status != $ends || length $out != $ulen || length $in;
        $crc = Compress::Raw::Zlib::crc32($out, $crc);
        ($at, $size) = ($at + $clen, $size + $ulen);
    }
    return 'the segments do not add up to the member' if $at != length $compressed || $size != $member->uncompressedSize;
    return 'the segments do not match its CRC' if sprintf('%08x', $crc) ne $member->crc32String;
    return '';
}

1;
