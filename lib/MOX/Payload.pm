package MOX::Payload;
# The layout of a packed file behind its loader part (myldr/payload_format.h
# is its native counterpart):
#
#   loader | record ... | ZIP archive (offsets from the file's start) | trailer
#
# A record is "FILE" N(name length) name N(length) content, or, deflated,
# "FILZ" N(name length) name N(stored length) N(length) raw deflate stream;
# N is a 32-bit big-endian number and the name "<crc32 hex>/<archive name>".
# The trailer is N(payload length) and "\nMOX.pm\n". A patch slot is
# "__ENV_MOX_<KEY>__" and spaces, filled by packing with "MOX_<KEY>=value".
#
# The host reads records and the trailer natively; this module is what the
# tools use, and the bootstrap where no host runs it.
use strict;

our $TRAILER_MAGIC = "\nMOX.pm\n";
our $TRAILER_SIZE  = 12;
our $SLOT_SIZE     = 32;    # marker and spaces
# The loader's embedded file that is the host's library (beside the
# interpreter library; myldr/embedded.h).
our $HOST_LIBRARY = 'libmox-host.so';
my %marker = (stored => 'FILE', deflated => 'FILZ');

# Records of at least this size are stored deflated where that is smaller.
my $deflate_from = 4096;

sub slot_marker { my ($key) = @_; '__ENV_MOX_' . uc($key) . '__' }

# The value that a patch slot's text (from its marker on) sets for $key:
# the rest of the slot behind "MOX_<KEY>=", padding included; undef for
# none (unfilled, or another key's).
sub slot_value {
    my ($slot, $key) = @_;
    my $set = slot_marker($key) . 'MOX_' . uc($key) . '=';
    return substr($slot, 0, $SLOT_SIZE) =~ /\A\Q$set\E(.*)\z/s ? $1 : undef;
}

# The slot of $length characters that sets $key to $value; undef where the
# value does not fit.
sub filled_slot {
    my ($key, $value, $length) = @_;
    my $text = slot_marker($key) . 'MOX_' . uc($key) . "=$value";
    return length $text <= $length ? $text . ' ' x ($length - length $text) : undef;
}

sub trailer { my ($payload_length) = @_; pack('N', $payload_length) . $TRAILER_MAGIC }

# Where the payload of a file of $size bytes lies, given its last 12 bytes:
# (data_pos, end of the records); (undef, undef) without the magic;
# (undef, end) when its length runs past the file's start.
sub locate {
    my ($tail, $size) = @_;
    return (undef, undef)
        unless defined $tail && length $tail == $TRAILER_SIZE && substr($tail, 4) eq $TRAILER_MAGIC;
    my $end = $size - $TRAILER_SIZE;
    my $n = unpack 'N', $tail;
    return $n > $end ? (undef, $end) : ($end - $n, $end);
}

# A record's bytes; $stored keeps it as it is (one that every start reads).
sub record {
    my ($name, $content, $stored) = @_;
    my $full = crc32($content) . "/$name";
    my $deflated = !$stored && length $content >= $deflate_from ? deflate($content) : undef;
    return $marker{deflated} . pack('N', length $full) . $full . pack('N N', length $deflated, length $content)
        . $deflated if defined $deflated && length $deflated < length $content;
    return stored_record($full, $content);
}

# A stored record under exactly this name (packing's names carry the CRC).
sub stored_record {
    my ($name, $content) = @_;
    return $marker{stored} . pack('N', length $name) . $name . pack('N', length $content) . $content;
}

# The records from offset $from up to $end, read through $read_at->(offset,
# length) (which returns undef or fewer bytes at the end of the file), as
# the host's RECORDS gives them: the offset behind the last, then (name,
# crc or undef, content offset, stored length, length, deflated) each. A
# record that is none, or whose lengths run past $end, ends them; $$why
# says which.
sub records {
    my ($read_at, $from, $end, $why) = @_;
    my ($pos, @records) = ($from);
    my $stop = sub { $$why = "record at $pos: $_[0]" if $why; 0 };
    while (1) {
        # Most headers fit in one read.
        my $head = $read_at->($pos, 256);
        last unless defined $head && length $head >= 8;
        my $deflated = substr($head, 0, 4) eq $marker{deflated};
        last unless $deflated || substr($head, 0, 4) eq $marker{stored};
        my $name_len = unpack 'N', substr($head, 4, 4);
        my $head_len = 8 + $name_len + ($deflated ? 8 : 4);
        $stop->('name runs past the payload'), last if $pos + $head_len > $end;
        $head = $read_at->($pos, $head_len) if length $head < $head_len;
        last unless defined $head && length $head >= $head_len;
        my ($stored, $size) = unpack $deflated ? 'N N' : 'N', substr($head, 8 + $name_len);
        $size = $stored unless $deflated;
        my $content_at = $pos + $head_len;
        $stop->('content runs past the payload'), last if $content_at + $stored > $end;
        my $full = substr($head, 8, $name_len);
        my ($crc, $name) = $full =~ m{\A([0-9a-f]{8})/(.*)\z}s ? ($1, $2) : (undef, $full);
        push @records, $name, $crc, $content_at, $stored, $size, $deflated ? 1 : 0;
        $pos = $content_at + $stored;
    }
    return ($pos, @records);
}

# What a record holds, by its name: "module" (or the loader's auto-split
# file), compiled; "shlib", a shared library or program below shlib/,
# written under its own name; "native", another native file (a native
# library, its data), written under its CRC. The host's rule, else the same
# in Perl. The last component is found by position, not by a pattern: a
# damaged record can make the name long.
sub record_kind {
    my ($name) = @_;
    return Internals::MOX::RECORD_KIND($name) if defined &Internals::MOX::RECORD_KIND;
    my $leaf = substr($name, rindex($name, '/') + 1);
    return 'shlib' if $name =~ m{\A/?shlib/} && length $leaf;
    my $dot = rindex($leaf, '.');
    return $dot < 0 || substr($leaf, $dot) =~ /\A\.(?:pm|ix|al|pl)\z/i ? 'module' : 'native';
}

# CRC-32 (as in ZIP) as 8 hex digits: the host's, else the compression
# library's.
sub crc32 {
    my ($bytes) = @_;
    return Internals::MOX::CRC32($bytes) if defined &Internals::MOX::CRC32;
    zlib();
    return sprintf '%08x', Compress::Raw::Zlib::crc32($bytes);
}

# A raw deflate stream's content of $size bytes: the host's inflate, else
# the compression library's; undef when it is damaged.
sub inflate {
    my ($bytes, $size) = @_;
    return Internals::MOX::INFLATE($bytes, $size) if defined &Internals::MOX::INFLATE;
    zlib();
    my ($stream) = Compress::Raw::Zlib::Inflate->new(-WindowBits => -Compress::Raw::Zlib::MAX_WBITS());
    my $out;
    my $status = $stream->inflate(my $copy = $bytes, $out);
    return $status == Compress::Raw::Zlib::Z_STREAM_END() && length $out == $size ? $out : undef;
}

sub deflate {
    my ($bytes) = @_;
    zlib();
    my ($stream) = Compress::Raw::Zlib::Deflate->new(-WindowBits => -Compress::Raw::Zlib::MAX_WBITS(),
                                                     -Level => Compress::Raw::Zlib::Z_BEST_COMPRESSION(), -AppendOutput => 1);
    my $out = '';
    $stream->deflate($bytes, $out) == Compress::Raw::Zlib::Z_OK() or return undef;
    $stream->flush($out) == Compress::Raw::Zlib::Z_OK() or return undef;
    return $out;
}

# The compression library. Without the host's inflate it comes from the
# machine's directories: the record it would come from may be deflated.
sub zlib {
    return if defined &Compress::Raw::Zlib::crc32;
    local $MOX::__unmox = 1;
    local @INC = defined &Internals::MOX::INFLATE ? @INC : grep { !ref } @INC;
    require Compress::Raw::Zlib;
}

1;
