package MOX::Zip::Member;
# A member of an archive read by MOX::Zip: its central directory entry, and
# its content read from the archive's file.
use strict;

our $AUTOLOAD;

# The member whose central directory entry is at the offset of $zip's.
sub at {
    my ($class, $zip, $pos) = @_;
    my ($method, $crc, $csize, $usize, $nlen, $elen, $clen, $attr, $local) =
        unpack 'x10 v x4 V V V v v v x4 V V', substr($zip->{cd}, $pos, 46);
    return bless { zip => $zip, name => substr($zip->{cd}, $pos + 46, $nlen), method => $method, crc => $crc,
                   csize => $csize, usize => $usize, attr => $attr, local => $local }, $class;
}

sub fileName          { $_[0]{name} }
sub crc32String       { sprintf '%08x', $_[0]{crc} }
sub uncompressedSize  { $_[0]{usize} }
sub isDirectory       { $_[0]{name} =~ m{/\z} }
sub crc32             { $_[0]{crc} }
sub compressedSize    { $_[0]{csize} }
sub compressionMethod { $_[0]{method} }
sub isSymbolicLink    { (($_[0]{attr} >> 16) & 0170000) == 0120000 }

# (content, 0) as Archive::Zip answers with AZ_OK, or (undef, 1) when the
# member cannot be read; the caller checks the CRC.
sub contents {
    my ($self) = @_;
    my $content = eval {
        my $zip = $self->{zip};
        my $header = $zip->bytes_at($self->{local}, 30);
        die "no local header\n" unless substr($header, 0, 4) eq "PK\003\004";
        my ($nlen, $elen) = unpack 'x26 v v', $header;
        my $data = $zip->bytes_at($self->{local} + 30 + $nlen + $elen, $self->{csize});
        return $data if $self->{method} == 0;
        die "unknown compression method $self->{method}\n" unless $self->{method} == 8;
        require MOX::Payload;
        my $out = MOX::Payload::inflate($data, $self->{usize});
        die "damaged data\n" unless defined $out;
        $out;
    };
    return wantarray ? (defined $content ? ($content, 0) : (undef, 1)) : $content;
}

# Any other method is that of Archive::Zip's member of the same name.
sub AUTOLOAD {
    (my $name = $AUTOLOAD) =~ s/.*:://;
    return if $name eq 'DESTROY';
    my $self = shift;
    my $full = $self->{zip}->full->memberNamed($self->{name}) or die "No member $self->{name}\n";
    MOX::Zip::no_such_method($self, $name) unless $full->can($name);
    return $full->$name(@_);
}

1;
