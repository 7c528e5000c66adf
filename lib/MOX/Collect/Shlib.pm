package MOX::Collect::Shlib;
# Shared libraries that native parts need beyond the C library, found by
# the dynamic loader's own listing (ldd) and named by their sonames.
use strict;
use warnings;

# Present on every glibc system, or carried by the packed file itself.
my $system = qr/^(?:libc|libm|libdl|libpthread|librt|libresolv|libutil|ld-linux[\w.-]*|linux-vdso|linux-gate|libperl)\.so/;

sub is_system { $_[0] =~ $system }

# soname => path for the needed libraries of the files, and of theirs.
sub closure {
    my (@files) = @_;
    my %libs;
    for my $file (@files) {
        open my $ldd, '-|', 'ldd', $file or next;
        while (<$ldd>) {
            next unless m{^\s*(\S+)\s+=>\s+(/\S+)};
            my ($soname, $path) = ($1, $2);
            $libs{$soname} ||= $path unless is_system($soname);
        }
        close $ldd;
    }
    return \%libs;
}

# The name the dynamic loader asks for: the library's SONAME, or its file name.
sub soname_of {
    my ($lib) = @_;
    if (open my $dump, '-|', 'objdump', '-p', $lib) {
        while (<$dump>) { return $1 if /^\s*SONAME\s+(\S+)/ }
    }
    (my $name = $lib) =~ s{.*/}{};
    return $name;
}

1;

__END__

=head1 NAME

MOX::Collect::Shlib - shared libraries of native extensions and programs

=cut
