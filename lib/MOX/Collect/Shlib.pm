package MOX::Collect::Shlib;
# Shared libraries that native parts need beyond the C library, found by
# the dynamic loader's own listing (ldd) and named by their sonames.
use strict;
use warnings;
use MOX::Elf;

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

sub slurp { my ($file) = @_; open my $in, '<:raw', $file or return; local $/; scalar <$in> }

# The newest C library version a native file asks for ("2.35"), or undef.
sub glibc_needed {
    my ($file) = @_;
    my $bytes = slurp($file);
    return defined $bytes ? glibc_needed_in($bytes) : undef;
}

# The same for an image's bytes.
sub glibc_needed_in {
    my ($newest) = sort { version_cmp($b, $a) } $_[0] =~ /GLIBC_(\d+(?:\.\d+)+)/g;
    return $newest;
}

sub version_cmp {
    my @a = split /\./, $_[0];
    my @b = split /\./, $_[1];
    while (@a || @b) {
        my $d = (shift(@a) // 0) <=> (shift(@b) // 0);
        return $d if $d;
    }
    return 0;
}

# The interpreter library of this perl, by its path, or undef.
sub interpreter_library {
    require Config;
    my $name = $Config::Config{libperl};
    my ($path) = grep { -f } map { "$_/$name" } split ' ', $Config::Config{libpth} // '';
    return $path;
}

# The name the dynamic loader asks for: the library's SONAME, or its file name.
sub soname_of {
    my ($lib) = @_;
    my $bytes = slurp($lib);
    my $soname = defined $bytes ? MOX::Elf::soname($bytes) : undef;
    return $soname if defined $soname;
    (my $name = $lib) =~ s{.*/}{};
    return $name;
}

1;

__END__

=head1 NAME

MOX::Collect::Shlib - shared libraries of native extensions and programs

=cut
