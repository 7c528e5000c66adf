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
    seek($self->{fh}, $offset, 0) && read($self->{fh}, $buf, $length) == $length or die "short read at $offset\n";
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
        ? ($cd, Internals::MOX::ZIP_INDEX($cd, $count)) : ($cd, index_of($cd, $count));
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
    return $self->{member}{$pos} ||= do {
        my ($method, $crc, $csize, $usize, $nlen, $elen, $clen, $attr, $local) =
            unpack 'x10 v x4 V V V v v v x4 V V', substr($self->{cd}, $pos, 46);
        bless { zip => $self, name => substr($self->{cd}, $pos + 46, $nlen), method => $method, crc => $crc,
                csize => $csize, usize => $usize, attr => $attr, local => $local }, 'MOX::Zip::Member';
    };
}

sub members { my ($self) = @_; map { $self->member_at($_) } @{ $self->{order} } }

sub memberNames {
    my ($self) = @_;
    my $cd = $self->{cd};
    return map { substr($cd, $_ + 46, unpack 'v', substr($cd, $_ + 28, 2)) } @{ $self->{order} };
}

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

# Writes members to new files: [[member, path, mode], ...]. The host does
# it with several threads; without it each is read and written in turn.
# Dies with the first failure's message.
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
    for (@$jobs) {
        my ($m, $path, $mode) = @$_;
        my ($content, $status) = $m->contents;
        die "Cannot read $m->{name} from the archive: it is damaged\n"
            if $status || crc32_of($content) ne $m->crc32String;
        open my $out, '>', $path or die "$path: $!\n";
        binmode $out;
        print $out $content and close $out and chmod $mode, $path or die "$path: $!\n";
    }
}

# Loads a module that reads archives: neither it nor what it loads is
# looked for in the archives (reading them would need it).
sub load_unarchived {
    my ($module) = @_;
    (my $file = "$module.pm") =~ s{::}{/}g;
    local $MOX::__unmox = 1;
    require $file;
}

# CRC-32 as 8 hex digits: the host's, else the compression library's.
sub crc32_of {
    return Internals::MOX::CRC32($_[0]) if defined &Internals::MOX::CRC32;
    zlib();
    return sprintf '%08x', Compress::Raw::Zlib::crc32($_[0]);
}

# The compression library, loaded the first time a member is read.
sub zlib { load_unarchived('Compress::Raw::Zlib') unless defined &Compress::Raw::Zlib::crc32 }

# Anything else: the same archive read by Archive::Zip answers.
sub AUTOLOAD {
    my $self = shift;
    (my $method = $AUTOLOAD) =~ s/.*:://;
    return if $method eq 'DESTROY';
    return $self->full->$method(@_);
}

sub full {
    my ($self) = @_;
    return $self->{full} ||= do {
        load_unarchived('Archive::Zip');
        my $zip = Archive::Zip->new;
        my $status = ref $self->{source} ? $zip->readFromFileHandle($self->{source}) : $zip->read($self->{source});
        die "Cannot read the archive again: status $status\n" unless $status == Archive::Zip::AZ_OK();
        $zip;
    };
}

package MOX::Zip::Member;

our $AUTOLOAD;

sub fileName         { $_[0]{name} }
sub isDirectory      { $_[0]{name} =~ m{/\z} }
sub crc32            { $_[0]{crc} }
sub crc32String      { sprintf '%08x', $_[0]{crc} }
sub uncompressedSize { $_[0]{usize} }
sub compressedSize   { $_[0]{csize} }
sub compressionMethod { $_[0]{method} }
sub isSymbolicLink   { (($_[0]{attr} >> 16) & 0170000) == 0120000 }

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
        if (defined &Internals::MOX::INFLATE) {    # the host's, without loading an extension
            my $out = Internals::MOX::INFLATE($data, $self->{usize});
            die "damaged data\n" unless defined $out;
            return $out;
        }
        MOX::Zip::zlib();
        my ($inflate) = Compress::Raw::Zlib::Inflate->new(-WindowBits => -Compress::Raw::Zlib::MAX_WBITS());
        my $out;
        $inflate->inflate($data, $out) == Compress::Raw::Zlib::Z_STREAM_END() or die "damaged data\n";
        $out;
    };
    return wantarray ? (defined $content ? ($content, 0) : (undef, 1)) : $content;
}

sub AUTOLOAD {
    my $self = shift;
    (my $method = $AUTOLOAD) =~ s/.*:://;
    return if $method eq 'DESTROY';
    my $full = $self->{zip}->full->memberNamed($self->{name}) or die "No member $self->{name}\n";
    return $full->$method(@_);
}

1;

__END__

=head1 NAME

MOX::Zip - read ZIP archives without Archive::Zip

=head1 SYNOPSIS

    my $zip = MOX::Zip->read($handle) or die $@;
    my ($content, $status) = $zip->memberNamed('script/main.pl')->contents;

=cut
