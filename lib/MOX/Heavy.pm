package MOX::Heavy;
# Hooks the dynamic loader so that native extension libraries come from the
# payload's records or from an archive, written into the private directory.
# No warnings pragma: loading it costs every start more than this module.
use strict;
no strict 'refs';

our (%FullCache, %ModuleCache);
our $RecordHook;      # the bootstrap's finder of the payload's records
our $hooks_itself;    # set by the bootstrap when the payload's DynaLoader hooks itself
our $cache_key;       # the library the loader is after, as its archive name
my $is_insensitive_fs = do {
    my $size = sub { my $s = -s $_[0]; defined $s ? $s : -1 };
    -s $0 && $size->(lc $0) == $size->(uc $0) ? 1 : 0;
};

# The extension of native libraries: the host's fact, which costs no module
# load, else MOX::Program's.
my $dlext;
sub dlext {
    $dlext //= defined &Internals::MOX::CONFIG ? { Internals::MOX::CONFIG() }->{dlext}
      : do { require MOX::Program; MOX::fact('dlext') };
}

# The copy of the library named by $cache_key, or nothing; the bootstrap
# writes a record's copy when it is first asked for (%PendingCopy, by path).
our (%PendingCopy, $WriteCopy);
sub _cached_library {
    return unless defined $cache_key;
    my $path = $FullCache{$cache_key};
    if (!defined $path && $is_insensitive_fs) {
        my ($key) = grep { lc $_ eq lc $cache_key } keys %FullCache;
        $path = $FullCache{$key} if defined $key;
    }
    return unless defined $path;
    $WriteCopy->(delete $PendingCopy{$path}) if exists $PendingCopy{$path};
    return $path;
}

# Loads the library copy with DynaLoader's own steps: no directory is
# searched for it, and @INC stays whole for the modules that its boot code
# loads (JSON::XS loads attributes.pm, for example). The steps are XS
# routines of the interpreter that XSLoader makes available, so
# DynaLoader.pm itself need not be loaded. The host takes them itself
# (Internals::MOX::XS_LOAD) for a copy it finds under the loader's name;
# these are the steps without a host.
sub _load_from_cache {
    goto &Internals::MOX::XS_LOAD if defined &Internals::MOX::XS_LOAD && defined Internals::MOX::CACHED_LIBRARY($_[0]);
    my ($module) = @_;
    my $file = _cached_library();
    (my $bootname = "boot_$module") =~ s/\W/_/g;
    @DynaLoader::dl_require_symbols = ($bootname);
    my $flags = $module->can('dl_load_flags') ? $module->dl_load_flags : 0;
    my $libref = DynaLoader::dl_load_file($file, $flags)
        || (_mended($file) && DynaLoader::dl_load_file($file, $flags))
        or die "Can't load '$file' for module $module: " . DynaLoader::dl_error() . "\n";
    push @DynaLoader::dl_librefs, $libref;
    my $symbol = DynaLoader::dl_find_symbol($libref, $bootname)
        or die "Can't find '$bootname' symbol in $file\n";
    push @DynaLoader::dl_modules, $module;
    my $xs = DynaLoader::dl_install_xsub("${module}::bootstrap", $symbol, $file);
    push @DynaLoader::dl_shared_objects, $file;
    return &$xs(@_);
}

# A copy that failed to load may be a damaged one (the right size, other
# content): the host mends it (Internals::MOX::MEND_COPIES), and the load is
# tried again. The bootstrap's native library records, by their copies'
# paths, for that.
our %RecordCopies;
sub _mended { defined &Internals::MOX::MEND_COPIES && Internals::MOX::MEND_COPIES($_[0]) }

# Whether the module's library is in the payload's records or in an
# archive (then written into the private directory); sets $cache_key.
sub _find_library {
    my ($module) = @_;
    my @parts = split /::/, $module;
    my $base = $parts[-1];
    $base = DynaLoader::mod2fname(\@parts) if defined &DynaLoader::mod2fname;
    my $dlext = dlext();
    $cache_key = 'auto/' . join('/', @parts) . "/$base.$dlext";
    return defined _cached_library() || _archive_library($dlext);
}

# XSLoader's load (the payload's copy of XSLoader comes here first):
# libraries of the records and archives load without DynaLoader.pm.
sub xs_load {
    return _load_from_cache(@_) if _find_library($_[0]);
    goto &XSLoader::bootstrap_inherit;
}

# Members of an archive under names of their own in the private directory
# (its shared libraries and programs): [[member, name], ...]; the missing
# ones are written (by MOX/Heavy/Libraries.pm).
sub extract_named {
    my ($zip, @pairs) = @_;
    my $dir = MOX::protocol('MOX_TEMP');
    my @missing = grep { my $p = "$dir/$_->[1]"; !(-r $p && -s _ == $_->[0]->uncompressedSize) } @pairs;
    _write_named($zip, $dir, @missing) if @missing;
}

# DynaLoader's hooks, libraries from archives and their copies
# (MOX::Heavy::Libraries) are compiled when first needed.
sub load_libraries { require MOX::Program; MOX::require_from_records('MOX/Heavy/Libraries.pm') }
sub init_dynaloader  { load_libraries(); goto &MOX::Heavy::Libraries::init_dynaloader }
sub _archive_library { load_libraries(); goto &MOX::Heavy::Libraries::archive_library }
sub _write_named     { load_libraries(); goto &MOX::Heavy::Libraries::write_named }

1;

__END__

=head1 NAME

MOX::Heavy - native extensions from the payload and from archives

=head1 DESCRIPTION

C<init_dynaloader> replaces DynaLoader's C<bootstrap> and C<dl_findfile>, so
a library is taken from C<%MOX::Heavy::FullCache> (copies the bootstrap wrote
from the payload) or extracted from a registered archive into the private
directory, and never from the interpreter's own directories.

=cut
