package MOX::Collect::Dist;
# Which installed files belong together, from the installation's own
# records: Debian's package file lists, the .packlist files of CPAN
# installs, and, for a tree with neither (a -I directory), the tree itself
# or, where that is larger than the bound, its top-level namespace.
use strict;
use warnings;
use Config;
use Cwd qw(realpath);
use File::Find ();

my $dpkg_lists = '/var/lib/dpkg/info';
# At most this many files make one distribution; a larger one is not
# taken as a whole.
our $file_limit = 1000;
# Installed files that a program does not run: documentation, tests,
# sources and the records themselves.
my $not_run = qr{\.(?:pod|t|h|c|xs|bs|packlist|exists)\z|(?:\A|/)(?:t|xt|\.[^/]*)(?:/|\z)};

# new(roots => [module directories])
sub new {
    my ($class, %opt) = @_;
    my @core = grep { defined && length } map { $Config{$_} } qw(privlibexp archlibexp);
    @core = map { ($_, realpath($_) || ()) } @core;
    # Each module directory with its real path, which the records may name.
    my @roots = sort { length $b->[1] <=> length $a->[1] }
                map { my $r = $_; map { [$r, $_] } $r, realpath($r) || () } grep { -d } @{ $opt{roots} };
    return bless { roots => \@roots, core_roots => \@core, of => undef, trees => {} }, $class;
}

# The distribution of an installed file: {name, from, core, files => [paths]};
# undef for a file below no module directory.
sub of {
    my ($self, $path) = @_;
    $self->read_records unless $self->{of};
    my $dist = $self->{of}{$path};
    $dist ||= $self->{of}{ realpath($path) || '' };
    return $dist || $self->tree_of($path);
}

# The distribution's files that a program may load or read: [relative name,
# path] below the module directories.
sub members {
    my ($self, $dist) = @_;
    my @found;
    for my $path (@{ $dist->{files} }) {
        my $rel = $self->relative($path);
        push @found, [$rel, $path] if defined $rel && $rel !~ $not_run && -f $path;
    }
    return @found;
}

# A path's name below the module directory that holds it, and that directory.
sub relative {
    my ($self, $path) = @_;
    for (@{ $self->{roots} }) {
        my ($root, $form) = @$_;
        return wantarray ? (substr($path, length($form) + 1), $root) : substr($path, length($form) + 1)
            if index($path, "$form/") == 0;
    }
    return;
}

# Reads the package lists and the .packlist files once: each file below a
# module directory names its distribution. The packages that install the
# interpreter's own module directories make up its distribution.
sub read_records {
    my ($self) = @_;
    my %of;
    my %seen;
    my @roots = grep { !$seen{$_}++ } map { $_->[0] } @{ $self->{roots} };
    my $below = join '|', map { quotemeta($_->[1]) . '/' } @{ $self->{roots} };
    return $self->{of} = {} unless $below;
    $below = qr/\A(?:$below)/;
    # The interpreter's own packages: those of its directories and its program.
    my $core = join '|', (map { quotemeta($_) . '/' } @{ $self->{core_roots} }),
                         map { quotemeta($_) . '\z' } grep { defined } realpath($^X), $Config{perlpath};
    $core = qr/\A(?:$core)/;
    for my $list (glob "$dpkg_lists/*.list") {
        open my $in, '<', $list or next;
        my ($package) = $list =~ m{([^/]+)\.list\z};
        $package =~ s/:.*//;
        my $dist = { name => $package, from => 'its Debian package', files => [] };
        while (my $line = <$in>) {
            chomp $line;
            $dist->{core} ||= $line =~ $core;
            next unless $line =~ $below;
            push @{ $dist->{files} }, $line;
            $of{$line} = $dist;
        }
    }
    for my $root (@roots) {
        next unless -d "$root/auto";
        File::Find::find({ no_chdir => 1, wanted => sub {
            return unless m{/\.packlist\z} && -f $_;
            my ($name) = m{\A\Q$root\E/auto/(.+)/\.packlist\z} or return;
            $name =~ s{/}{-}g;
            my $dist = { name => $name, from => 'its .packlist', files => [] };
            open my $in, '<', $_ or return;
            while (my $line = <$in>) {
                chomp $line;
                $line =~ s/ \w+=.*\z//;    # "path type=file" entries
                next if $of{$line} || $line !~ $below;
                push @{ $dist->{files} }, $line;
                $of{$line} = $dist;
            }
        } }, "$root/auto");
    }
    $self->{of} = \%of;
}

# A file no record names: the interpreter's own where it lies in one of its
# directories; else the files of its module directory that no record
# names, or, where those are more than the bound, of its top-level
# namespace there.
sub tree_of {
    my ($self, $path) = @_;
    my ($rel, $root) = $self->relative($path);
    return unless defined $rel;
    if (grep { $_ eq $root } @{ $self->{core_roots} }) {
        return $self->{trees}{$root} ||= { name => 'perl', from => "the interpreter's directory", core => 1, files => [] };
    }
    my $whole = $self->{trees}{$root} ||= $self->unrecorded_tree($root, '');
    return $whole unless $whole->{over};
    (my $top = $rel) =~ s{\Aauto/}{};
    $top =~ s{(?:/.*|\.p[ml])\z}{}s;
    return $self->{trees}{"$root\0$top"} ||= $self->unrecorded_tree($root, $top);
}

# {name, from, files} for the unrecorded module files below $root (only
# those of namespace $top, where given); files undef for more than the bound.
sub unrecorded_tree {
    my ($self, $root, $top) = @_;
    my @dirs = length $top ? grep { -d } "$root/$top", "$root/auto/$top" : ($root);
    my @files = length $top && -f "$root/$top.pm" ? ("$root/$top.pm") : ();
    my $seen = 0;
    my $full = !eval {
        File::Find::find({ no_chdir => 1, wanted => sub {
            die "full\n" if ++$seen > 4 * $file_limit;
            push @files, $_ if -f $_ && !$self->{of}{$_} && (/\.pm\z/ || m{\A\Q$root\E/auto/});
        } }, @dirs) if @dirs;
        1;
    };
    my $name = length $top ? "$top in $root" : "the modules of $root";
    return { name => $name, from => 'no record: its directory', over => 1 } if $full || @files > $file_limit;
    return { name => $name, from => 'no record: its directory', files => \@files };
}

1;

__END__

=head1 NAME

MOX::Collect::Dist - the distribution an installed module belongs to

=head1 SYNOPSIS

    my $d = MOX::Collect::Dist->new(roots => \@module_dirs);
    my $dist = $d->of('/usr/share/perl5/Foo/Bar.pm');    # {name, from, core, files}
    my @members = $d->members($dist);                    # [relative name, path]

=cut
