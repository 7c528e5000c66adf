package MOX::Zip;
# A small reader of ZIP archives for start-up: the central directory, and
# stored or deflated members. Archive::Zip is loaded only when a caller asks
# the archive for anything else; the object then answers through it.
use strict;

our $AUTOLOAD;

# read(path or handle): the archive, or nothing (with the reason in $@)
# when the file is no readable archive.
sub read {
    my ($class, $source) = @_;
    my $fh = ref $source ? $source : undef;
    unless ($fh) {
        open $fh, '<', $source or do { $@ = "$source: $!"; return };
    }
    binmode $fh;
    my $self = bless { fh => $fh, source => $source }, $class;
    return eval { $self->read_directory; $self } || do { $@ = "not a readable archive: $@"; return };
}

sub bytes_at {
    my ($self, $offset, $length) = @_;
    my $buf = '';
    seek($self->{fh}, $offset, 0) && CORE::read($self->{fh}, $buf, $length) == $length or die "short read at $offset\n";
    return $buf;
}

sub read_directory {
    my ($self) = @_;
    my $size = -s $self->{fh};
    my $tail_length = $size < 65557 ? $size : 65557;    # the end record and the longest comment
    my $tail = $self->bytes_at($size - $tail_length, $tail_length);
    my $at = rindex($tail, "PK\005\006");
    die "no end of the central directory\n" if $at < 0 || length($tail) - $at < 22;
    my ($count, $cd_size, $cd_offset) = unpack 'x10 v V V', substr($tail, $at, 22);
    die "the central directory lies outside the file\n" if $cd_offset + $cd_size > $size - $tail_length + $at;
    my $cd = $self->bytes_at($cd_offset, $cd_size);
    # Only an index is made; a member's entry is read when it is asked for.
    @$self{qw(cd first order)} = defined &Internals::MOX::ZIP_INDEX
        ? ($cd, Internals::MOX::ZIP_INDEX($cd, $count)) : ($cd, do { require MOX::Zip::Members; index_of($cd, $count) });
}

# The member whose central directory entry is at the offset.
sub member_at {
    my ($self, $pos) = @_;
    return $self->{member}{$pos} ||= do {
        my ($method, $crc, $csize, $usize, $nlen, $elen, $clen, $attr, $local) =
            unpack 'x10 v x4 V V V v v v x4 V V', substr($self->{cd}, $pos, 46);
        bless { zip => $self, name => substr($self->{cd}, $pos + 46, $nlen), method => $method, crc => $crc,
                csize => $csize, usize => $usize, attr => $attr, local => $local }, 'MOX::Zip::Member';
    };
}

sub members { my ($self) = @_; map { $self->member_at($_) } @{ $self->{order} } }

# The members whose names match, in the archive's order.
sub membersMatching {
    my ($self, $pattern) = @_;
    my $first = $self->{first};
    return map { $self->member_at($_) } sort { $a <=> $b } map { $first->{$_} } grep { /$pattern/ } keys %$first;
}

sub memberNamed {
    my ($self, $name) = @_;
    my $pos = $self->{first}{$name};
    return defined $pos ? $self->member_at($pos) : undef;
}

sub load_members { require MOX::Program; MOX::Program::require_from_records('MOX/Zip/Members.pm') }

# The members' part of the reader (MOX/Zip/Members.pm) is compiled when
# first asked for; what it does not know either, the same archive read by
# Archive::Zip answers.
sub AUTOLOAD {
    (my $name = $AUTOLOAD) =~ s/.*:://;
    return if $name eq 'DESTROY';
    load_members();
    no strict 'refs';
    goto &$AUTOLOAD if defined &$AUTOLOAD;
    my $self = shift;
    my $full = $self->full;
    no_such_method($self, $name) unless $full->can($name);
    return $full->$name(@_);
}

# A method neither reader has is reported against this class, at the
# caller's line, as the interpreter would.
sub no_such_method {
    my ($self, $name) = @_;
    my (undef, $file, $line) = caller 1;
    die qq{Can't locate object method "$name" via package "} . ref($self) . qq{" at $file line $line.\n};
}

package MOX::Zip::Member;

our $AUTOLOAD;

# What a start asks of a member; the rest is in MOX/Zip/Members.pm.
sub fileName         { $_[0]{name} }
sub crc32String      { sprintf '%08x', $_[0]{crc} }
sub uncompressedSize { $_[0]{usize} }

# The rest (the contents) as for the archive; anything else from
# Archive::Zip's member of the same name.
sub AUTOLOAD {
    (my $name = $AUTOLOAD) =~ s/.*:://;
    return if $name eq 'DESTROY';
    MOX::Zip::load_members();
    no strict 'refs';
    goto &$AUTOLOAD if defined &$AUTOLOAD;
    my $self = shift;
    my $full = $self->{zip}->full->memberNamed($self->{name}) or die "No member $self->{name}\n";
    MOX::Zip::no_such_method($self, $name) unless $full->can($name);
    return $full->$name(@_);
}

1;

__END__

=head1 NAME

MOX::Zip - read ZIP archives without Archive::Zip

=head1 SYNOPSIS

    my $zip = MOX::Zip->read($handle) or die $@;
    my ($content, $status) = $zip->memberNamed('script/main.pl')->contents;

=cut
