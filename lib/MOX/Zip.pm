package MOX::Zip;
# A small reader of ZIP archives for start-up: the central directory, and
# stored or deflated members (MOX::Zip::Member). Archive::Zip is loaded
# only when a caller asks the archive for anything else; the object then
# answers through it.
use strict;
use MOX::Zip::Member;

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
    @$self{qw(cd first order)} = ($cd, defined &Internals::MOX::ZIP_INDEX
        ? Internals::MOX::ZIP_INDEX($cd, $count) : index_of($cd, $count));
}

# (name => offset of its first entry, [offsets in order]), as the host's
# routine gives them.
sub index_of {
    my ($cd, $count) = @_;
    my ($pos, %first, @order) = (0);
    for (1 .. $count) {
        die "damaged central directory\n" if $pos + 46 > length $cd || substr($cd, $pos, 4) ne "PK\001\002";
        my ($nlen, $elen, $clen) = unpack 'v3', substr($cd, $pos + 28, 6);
        die "damaged central directory\n" if $pos + 46 + $nlen > length $cd;
        my $name = substr($cd, $pos + 46, $nlen);
        $first{$name} = $pos unless exists $first{$name};
        push @order, $pos;
        $pos += 46 + $nlen + $elen + $clen;
    }
    return (\%first, \@order);
}

# The member whose central directory entry is at the offset.
sub member_at {
    my ($self, $pos) = @_;
    return $self->{member}{$pos} ||= MOX::Zip::Member->at($self, $pos);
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

sub memberNames {
    my ($self) = @_;
    my $cd = $self->{cd};
    return map { substr($cd, $_ + 46, unpack 'v', substr($cd, $_ + 28, 2)) } @{ $self->{order} };
}

# Writes members to new files put in place at their paths (MOX::NewFile):
# [[member, path, mode], ...]. The host does it with several threads;
# without it each is read and written in turn. Dies with the first
# failure's message.
sub extract_members {
    my ($self, $jobs) = @_;
    if (defined &Internals::MOX::EXTRACT) {
        my @failed = Internals::MOX::EXTRACT(fileno $self->{fh}, [ map {
            my ($m, $path, $mode) = @$_;
            [ @$m{qw(local method csize usize crc name)}, $path, $mode ]
        } @$jobs ]);
        die "$failed[0]\n" if @failed;
        return;
    }
    require MOX::Payload;
    require MOX::NewFile;
    for (@$jobs) {
        my ($m, $path, $mode) = @$_;
        my ($content, $status) = $m->contents;
        die "Cannot read $m->{name} from the archive: it is damaged\n"
            if $status || MOX::Payload::crc32($content) ne $m->crc32String;
        my ($error) = MOX::NewFile::attempt($path, $content, $mode);
        die "$path: $error\n" if defined $error;
    }
}

# The same archive read by Archive::Zip, which answers what this reader
# does not know. Neither it nor what it loads is looked for in the
# archives (reading them would need it).
sub full {
    my ($self) = @_;
    return $self->{full} ||= do {
        local $MOX::__unmox = 1;
        require Archive::Zip;
        my $zip = Archive::Zip->new;
        my $status = ref $self->{source} ? $zip->readFromFileHandle($self->{source}) : $zip->read($self->{source});
        die "Cannot read the archive again: status $status\n" unless $status == Archive::Zip::AZ_OK();
        $zip;
    };
}

# Any other method is Archive::Zip's, on the same archive.
sub AUTOLOAD {
    (my $name = $AUTOLOAD) =~ s/.*:://;
    return if $name eq 'DESTROY';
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

1;

__END__

=head1 NAME

MOX::Zip - read ZIP archives without Archive::Zip

=head1 SYNOPSIS

    my $zip = MOX::Zip->read($handle) or die $@;
    my ($content, $status) = $zip->memberNamed('script/main.pl')->contents;

=cut
