package MOX::Heavy;
# Hooks the dynamic loader so that native extension libraries come from the
# payload's records or from an archive, written into the private directory.
use strict;
no strict 'refs';
no warnings 'redefine';

our (%FullCache, %ModuleCache);
my ($bootstrap, $dl_findfile, $dlext, $cache_key, $installed);
my $is_insensitive_fs = do {
    my $size = sub { my $s = -s $_[0]; defined $s ? $s : -1 };
    -s $0 && $size->(lc $0) == $size->(uc $0) ? 1 : 0;
};

sub _init_dynaloader {
    return if $installed;
    eval { require DynaLoader; DynaLoader::dl_findfile(); 1 } or return;
    $bootstrap   = \&DynaLoader::bootstrap;
    $dl_findfile = \&DynaLoader::dl_findfile;
    *DynaLoader::dl_expandspec = sub { return };
    *DynaLoader::bootstrap     = \&_bootstrap;
    *DynaLoader::dl_findfile   = \&_dl_findfile;
    $installed = 1;
}

sub _dl_findfile {
    return $FullCache{$cache_key} if defined $cache_key && exists $FullCache{$cache_key};
    if ($is_insensitive_fs && defined $cache_key) {
        my ($key) = grep { lc $_ eq lc $cache_key } keys %FullCache;
        return $FullCache{$key} if defined $key;
    }
    return $dl_findfile->(@_);
}

# Loads the library copy with DynaLoader's own steps: no directory is
# searched for it, and @INC stays whole for the modules that its boot code
# loads (JSON::XS loads attributes.pm, for example).
sub _load_from_cache {
    my ($module) = @_;
    my $file = _dl_findfile();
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

sub _bootstrap {
    my ($module) = @_;
    my @parts = split /::/, $module;
    my $base = $parts[-1];
    $base = DynaLoader::mod2fname(\@parts) if defined &DynaLoader::mod2fname;
    unless (defined $dlext) {
        $dlext = eval { require Config; $Config::Config{dlext} };
        $dlext = '' unless defined $dlext;
    }
    $cache_key = 'auto/' . join('/', @parts) . "/$base.$dlext";
    return _load_from_cache(@_) if $FullCache{$cache_key};
    my $member = defined &MOX::find_mox ? MOX::find_mox(undef, $cache_key, 1) : undef;
    return $bootstrap->(@_) unless $member;
    $FullCache{$cache_key} = _dl_extract($member, $cache_key);
    (my $prefix = $member->fileName) =~ s{[^/]*\z}{};
    if (my $zip = $MOX::LastAccessedMOX) {
        for my $m ($zip->members) {
            next if $m->isDirectory;
            next unless $m->fileName =~ m{^/?\Q$prefix\E.*\.\Q$dlext\E[^/]*\z};
            (my $name = $m->fileName) =~ s{.*/}{};
            _dl_extract($m, $cache_key, $name);
        }
    }
    return _load_from_cache(@_);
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
        ($fh, $path) = File::Temp::tempfile(DIR => $dir, SUFFIX => ".$dlext", UNLINK => 1);
        binmode $fh;
        print $fh MOX::member_contents($member);
        close $fh;
        chmod 0755, $path;
        return $path;
    }
    $path = "$dir/" . (defined $name ? $name : $member->crc32String . ".$dlext");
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
