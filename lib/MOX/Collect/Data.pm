package MOX::Collect::Data;
# Data files of collected modules: autoloader files, share directories, and
# files or directories named relative to a module directory.
use strict;
use warnings;
use File::Find ();
use File::Glob qw(bsd_glob);

# A directory name as a glob matches it alone: its own glob characters
# escaped (a user's module directory may hold them, or white space).
sub quotemeta_glob { $_[0] =~ s/([\\\[\]{}*?~])/\\$1/gr }

# [relative name, path] for every file that a relative path, directory or
# glob names in the module directories. A directory may be split over
# several of them (Debian splits unicore/): their files are merged, the
# first module directory winning for each name, as a search of @INC would.
sub expand {
    my ($spec, @roots) = @_;
    my %path_of;
    for my $root (@roots) {
        my @hits = $spec =~ /[*?\[]/ ? bsd_glob(quotemeta_glob($root) . "/$spec") : -e "$root/$spec" ? ("$root/$spec") : ();
        my @files;
        for my $hit (@hits) {
            if (-d $hit) {
                File::Find::find({ no_chdir => 1, wanted => sub { push @files, $_ if -f $_ } }, $hit);
            } elsif (-f $hit) {
                push @files, $hit;
            }
        }
        $path_of{ substr($_, length($root) + 1) } //= $_ for @files;
    }
    return map { [$_, $path_of{$_}] } sort keys %path_of;
}

# AutoLoader files of a module ("auto/Foo/Bar/autosplit.ix", "*.al").
sub autoload_files {
    my ($module_file, @roots) = @_;
    (my $dir = "auto/$module_file") =~ s/\.pm\z//;
    return grep { $_->[0] =~ m{/(?:autosplit\.ix|[^/]+\.al)\z} } expand($dir, @roots);
}

# Share directories that File::ShareDir finds for a module: its module
# directory and the directory of any distribution its name begins with.
sub share_files {
    my ($module, @roots) = @_;
    my @parts = split /::/, $module;
    my @dirs = ('auto/share/module/' . join('-', @parts));
    push @dirs, 'auto/share/dist/' . join('-', @parts[0 .. $_]) for 0 .. $#parts;
    return map { expand($_, @roots) } @dirs;
}

1;

__END__

=head1 NAME

MOX::Collect::Data - data files that modules read at run time

=cut
