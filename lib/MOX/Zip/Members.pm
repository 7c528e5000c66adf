package MOX::Zip;
# The small archive reader's member part, compiled the first time a caller
# needs it: member contents and extraction, name lists, and the way to
# Archive::Zip for everything else.
use strict;
use MOX::Payload;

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

sub memberNames {
    my ($self) = @_;
    my $cd = $self->{cd};
    return map { substr($cd, $_ + 46, unpack 'v', substr($cd, $_ + 28, 2)) } @{ $self->{order} };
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
            if $status || MOX::Payload::crc32($content) ne $m->crc32String;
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
        my $out = MOX::Payload::inflate($data, $self->{usize});
        die "damaged data\n" unless defined $out;
        $out;
    };
    return wantarray ? (defined $content ? ($content, 0) : (undef, 1)) : $content;
}

1;
