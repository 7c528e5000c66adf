package MOX::PathLoads;
# Files a packed program loads by a path (require "./helper.pl", do
# "/usr/share/app/subs.pl", require "$FindBin::Bin/x.pl") that packing
# carried into the archive's tree: where the path names no file, the
# carried copy in the private directory is loaded in its place; a file the
# path names is loaded as under perl. The entry script puts this in place,
# for require or do only as the program needs; every other load goes to
# the interpreter's own, its messages naming the caller's line.

my %member;    # op => kind => path as written => member of the tree

sub carry {
    my (%loads) = @_;
    %member = %loads;
    *CORE::GLOBAL::require = \&_require if $loads{require};
    *CORE::GLOBAL::do = \&_do if $loads{do};
}

# The carried copy for a load's path, or undef.
sub copy_of {
    my ($op, $path) = @_;
    return undef if ref $path || !defined $path;
    my $table = $member{$op} or return undef;
    my $name = $table->{path}{$path};
    if (!defined $name && $table->{beside} && defined $FindBin::Bin) {
        for my $dir (grep { defined } $FindBin::Bin, $FindBin::RealBin) {
            next unless index($path, "$dir/") == 0;
            $name = $table->{beside}{ substr($path, length($dir) + 1) };
            last if defined $name;
        }
    }
    return undef if !defined $name || -e $path;
    my $copy = "$MOX::mox_temp/inc/$name";
    return -f $copy ? $copy : undef;
}

# The interpreter's require or do, compiled in the caller's package (a
# file loaded so starts in the package of the statement that loads it).
my %loader;
my $at = 'MOX/PathLoads.pm';
sub loader {
    my ($op, $package) = @_;
    return $loader{"$op $package"} ||= eval "package $package;\n#line 1 \"$at\"\nsub { CORE::$op(\$_[0]) }"
        || die $@;
}

sub _require {
    my ($path) = @_;
    my $copy = copy_of('require', $path);
    my ($package, $file, $line) = caller;
    my $require = loader('require', $package);
    # A failure is given on with the caller's line; the program's die
    # handler is called once, for that message (one the loaded file put
    # in place stays).
    my ($result, $ok, $handler);
    {
        local $SIG{__DIE__};
        $ok = eval { $result = $require->(defined $copy ? $copy : $path); 1 };
        $handler = $SIG{__DIE__};
    }
    $SIG{__DIE__} = $handler if defined $handler;
    return $result if $ok;
    my $error = $@;
    $error =~ s/ at \Q$at\E line 1\./ at $file line $line./g unless ref $error;
    die $error;
}

sub _do {
    my ($path) = @_;
    my $copy = copy_of('do', $path);
    return loader('do', scalar caller)->(defined $copy ? $copy : $path);
}

1;
