package MOX::Elf;
# ELF64 images, as the native stages read them (myldr/elf_dynamic.cpp is
# the native counterpart): where an image ends, and the names its dynamic
# section gives. The tools use it, and the bootstrap where no host runs it;
# it loads no pragma for the bootstrap's sake.

my %tag = (strtab => 5, strsz => 10, soname => 14);

sub is_image { my ($bytes) = @_; defined $bytes && length $bytes >= 64 && substr($bytes, 0, 5) eq "\x7fELF\x02" }

# Where the image that begins with $head (its first 64 bytes or more) ends:
# its section headers come last, and bytes behind them are no part of it.
# Undef when it is no ELF64 image or has no section headers.
sub image_end {
    my ($head) = @_;
    return undef unless is_image($head);
    my ($shoff) = unpack 'Q<', substr($head, 0x28, 8);
    my ($entsize, $count) = unpack 'v v', substr($head, 0x3A, 4);
    return $shoff + $entsize * $count || undef;
}

# The name the dynamic loader knows a library by (DT_SONAME), or undef (a
# program, or no ELF64 image).
sub soname { my ($image) = @_; (dynamic_strings($image, $tag{soname}))[0] }

sub fits { my ($size, $at, $length) = @_; $at <= $size && $length <= $size - $at }

# The strings that the dynamic section names under $tag, in order; read
# from the program headers, as the dynamic loader reads them (a library
# stripped of its section headers is still one). Empty when the tables do
# not fit in the image.
sub dynamic_strings {
    my ($image, $tag) = @_;
    return () unless is_image($image);
    my $size = length $image;
    my ($phoff) = unpack 'Q<', substr($image, 0x20, 8);
    my ($entsize, $count) = unpack 'v v', substr($image, 0x36, 4);
    return () unless $entsize == 56 && fits($size, $phoff, $count * 56);
    # [type, flags, offset, address, physical address, size in the file]
    my @segments = map { [unpack 'V V Q< Q< Q< Q<', substr($image, $phoff + 56 * $_, 40)] } 0 .. $count - 1;
    my ($dynamic) = reverse grep { $_->[0] == 2 } @segments;    # PT_DYNAMIC, the last as the loader takes it
    return () unless $dynamic && fits($size, $dynamic->[2], $dynamic->[5]);
    my ($strings_at, $strings_size, @values);
    for (my $at = 0; $at + 16 <= $dynamic->[5]; $at += 16) {
        my ($entry, $value) = unpack 'q< Q<', substr($image, $dynamic->[2] + $at, 16);
        last if $entry == 0;
        $strings_at = $value if $entry == $tag{strtab};
        $strings_size = $value if $entry == $tag{strsz};
        push @values, $value if $entry == $tag;
    }
    $strings_size = 0 unless defined $strings_size;
    my ($offset, $room) = file_offset_of(\@segments, $strings_at);
    return () unless defined $offset && $strings_size <= $room && fits($size, $offset, $strings_size);
    my $text = substr($image, $offset, $strings_size);
    return map { my $end = index($text, "\0", $_); substr($text, $_, ($end < 0 ? $strings_size : $end) - $_) }
        grep { $_ < $strings_size } @values;
}

# The file offset of an address that a loaded segment's bytes hold, and the
# bytes left in that segment; nothing when none holds it.
sub file_offset_of {
    my ($segments, $address) = @_;
    return () unless defined $address;
    for (@$segments) {
        my ($type, undef, $offset, $start, undef, $length) = @$_;
        return ($offset + $address - $start, $length - ($address - $start))
            if $type == 1 && $address >= $start && $address - $start < $length;    # PT_LOAD
    }
    return ();
}

1;

__END__

=head1 NAME

MOX::Elf - where an ELF64 image ends, and its soname

=head1 SYNOPSIS

    my $end = MOX::Elf::image_end($first_64_bytes);
    my $soname = MOX::Elf::soname($library_bytes);

=cut
