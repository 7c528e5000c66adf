package MOX::Heavy;
# Hooks the dynamic loader so that native extension libraries come from the
# payload's records or from an archive, written into the private directory.
# No warnings pragma: loading it costs every start more than this module.
use strict;
no strict 'refs';

our (%FullCache, %ModuleCache);
our $RecordHook;      # the bootstrap's finder of the payload's records
our $hooks_itself;    # set by the bootstrap when the payload's DynaLoader hooks itself
my ($bootstrap, $dl_findfile, $cache_key, $installed);
my $is_insensitive_fs = do {
    my $size = sub { my $s = -s $_[0]; defined $s ? $s : -1 };
    -s $0 && $size->(lc $0) == $size->(uc $0) ? 1 : 0;
};

# The extension of native libraries (MOX knows the build's facts).
sub dlext { require MOX; MOX::fact('dlext') }

# Hooks DynaLoader's bootstrap and dl_findfile, loading DynaLoader first
# unless it hooks itself when loaded (the payload's copy packed by this
# tool calls this routine at its end): start-up then leaves it unloaded
# until a module asks for it.
sub _init_dynaloader {
    return if $installed || ($hooks_itself && !defined &DynaLoader::bootstrap);
    eval { require DynaLoader; DynaLoader::dl_findfile(); 1 } or return;
    $bootstrap   = \&DynaLoader::bootstrap;
    $dl_findfile = \&DynaLoader::dl_findfile;
    local $^W = 0;    # replacing the routines is the point
    *DynaLoader::dl_expandspec = sub { return };
    *DynaLoader::bootstrap     = \&_bootstrap;
    *DynaLoader::dl_findfile   = \&_dl_findfile;
    $installed = 1;
}

sub _dl_findfile {
    my $file = _cached_library();
    return defined $file ? $file : $dl_findfile->(@_);
}

# The copy of the library named by $cache_key, or nothing.
sub _cached_library {
    return unless defined $cache_key;
    return $FullCache{$cache_key} if exists $FullCache{$cache_key};
    if ($is_insensitive_fs) {
        my ($key) = grep { lc $_ eq lc $cache_key } keys %FullCache;
        return $FullCache{$key} if defined $key;
    }
    return;
}

# Loads the library copy with DynaLoader's own steps: no directory is
# searched for it, and @INC stays whole for the modules that its boot code
# loads (JSON::XS loads attributes.pm, for example). The steps are XS
# routines of the interpreter that XSLoader makes available, so
# DynaLoader.pm itself need not be loaded.
sub _load_from_cache {
    my ($module) = @_;
    my $file = _cached_library();
    (my $bootname = "boot_$module") =~ s/\W/_/g;
    @DynaLoader::dl_require_symbols = ($bootname);
    my $flags = $module->can('dl_load_flags') ? $module->dl_load_flags : 0;
    my $libref = DynaLoader::dl_load_file($file, $flags)
        or die "Can't load '$file' for module $module: " . DynaLoader::dl_error() . "\n";
    push @DynaLoader::dl_librefs, $libref;
    my $symbol = DynaLoader::dl_find_symbol($libref, $bootname)
        or die "Can't find '$bootname' symbol in $file\n";
    push @DynaLoader::dl_modules, $module;
    my $xs = DynaLoader::dl_install_xsub("${module}::bootstrap", $symbol, $file);
    push @DynaLoader::dl_shared_objects, $file;
    return &$xs(@_);
}

# Whether the module's library is in the payload's records or in an
# archive (then written into the private directory); sets $cache_key.
sub _find_library {
    my ($module) = @_;
    my @parts = split /::/, $module;
    my $base = $parts[-1];
    $base = DynaLoader::mod2fname(\@parts) if defined &DynaLoader::mod2fname;
    my $dlext = dlext();
    $cache_key = 'auto/' . join('/', @parts) . "/$base.$dlext";
    return 1 if defined _cached_library();
    my $member = defined &MOX::find_mox ? MOX::find_mox(undef, $cache_key, 1) : undef;
    return 0 unless $member;
    $FullCache{$cache_key} = _dl_extract($member, $cache_key);
    (my $prefix = $member->fileName) =~ s{[^/]*\z}{};
    if (my $zip = $MOX::LastAccessedMOX) {
        for my $m ($zip->membersMatching(qr{^/?\Q$prefix\E.*\.\Q$dlext\E[^/]*\z})) {
            (my $name = $m->fileName) =~ s{.*/}{};
            _dl_extract($m, $cache_key, $name);
        }
    }
    return 1;
}

# DynaLoader's bootstrap, hooked.
sub _bootstrap {
    return _load_from_cache(@_) if _find_library($_[0]);
    return $bootstrap->(@_);
}

# XSLoader's load (the payload's copy of XSLoader comes here first):
# libraries of the records and archives load without DynaLoader.pm.
sub xs_load {
    return _load_from_cache(@_) if _find_library($_[0]);
    goto &XSLoader::bootstrap_inherit;
}

sub _dl_extract {
    my ($member, $key, $name) = @_;
    my $temp = $ENV{MOX_TEMP};
    my $on = defined $temp && $temp ne '' && $temp ne '0';
    if ($on && -e $temp && !-d $temp) {
        unlink $temp;
        mkdir $temp, 0755;
    }
    my $dir = $on ? $temp : do { require File::Spec; File::Spec->tmpdir };
    my $clean = defined $ENV{MOX_CLEAN} && $ENV{MOX_CLEAN} ne '' && $ENV{MOX_CLEAN} ne '0';
    my ($fh, $path);
    if ($clean && !defined $name) {
        require File::Temp;
        ($fh, $path) = File::Temp::tempfile(DIR => $dir, SUFFIX => '.' . dlext(), UNLINK => 1);
        binmode $fh;
        print $fh MOX::member_contents($member);
        close $fh;
        chmod 0755, $path;
        return $path;
    }
    $path = "$dir/" . (defined $name ? $name : $member->crc32String . '.' . dlext());
    return $path if -r $path && -s _ == $member->uncompressedSize;
    # Written under a temporary name and renamed, so no other process loads
    # a half-written library.
    my $partial = "$path.$$.partial";
    open $fh, '>', $partial or (MOX::_remake_private_dir() && open $fh, '>', $partial)
        or die "Cannot write $path: $!\n";
    binmode $fh;
    print $fh MOX::member_contents($member);
    unless (close($fh) && chmod(0755, $partial) && rename($partial, $path)) {
        my $error = "$!";
        unlink $partial;
        die "Cannot write $path: $error\n";
    }
    return $path;
}

# Members of an archive under names of their own in the private directory
# (its shared libraries and programs): [[member, name], ...]. Missing ones
# are written together, each under a temporary name and then renamed; after
# a failure one at a time, for the reason.
sub _dl_extract_named {
    my ($zip, @pairs) = @_;
    my $dir = $ENV{MOX_TEMP};
    my @missing = grep { my $p = "$dir/$_->[1]"; !(-r $p && -s _ == $_->[0]->uncompressedSize) } @pairs;
    return unless @missing;
    my @jobs = map { [$_->[0], "$dir/$_->[1].$$.partial", 0755] } @missing;
    unlink map { $_->[1] } @jobs;
    if (eval { $zip->extract_members(\@jobs); 1 }) {
        for my $i (0 .. $#jobs) {
            my $path = "$dir/$missing[$i][1]";
            next if rename $jobs[$i][1], $path;
            my $error = "$!";
            unlink map { $_->[1] } @jobs;
            die "Cannot write $path: $error\n";
        }
        return;
    }
    unlink map { $_->[1] } @jobs;
    _dl_extract($_->[0], undef, $_->[1]) for @missing;
}

1;

__END__

=head1 NAME

MOX::Heavy - native extensions from the payload and from archives

=head1 DESCRIPTION

C<_init_dynaloader> replaces DynaLoader's C<bootstrap> and C<dl_findfile>, so
a library is taken from C<%MOX::Heavy::FullCache> (copies the bootstrap wrote
from the payload) or extracted from a registered archive into the private
directory, and never from the interpreter's own directories.

=cut
