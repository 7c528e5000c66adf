package MOX::Heavy::Libraries;
# The native loader's less used part, compiled when first needed (MOX::Heavy
# hands these routines over): DynaLoader's hooks, libraries from registered
# archives, and writing their copies.
use strict;
no strict 'refs';

my ($bootstrap, $dl_findfile, $installed);

# Hooks DynaLoader's bootstrap and dl_findfile, loading DynaLoader first
# unless it hooks itself when loaded (the payload's copy packed by this
# tool calls this routine at its end): start-up then leaves it unloaded
# until a module asks for it.
sub init_dynaloader {
    return if $installed || ($MOX::Heavy::hooks_itself && !defined &DynaLoader::bootstrap);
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
    my $file = MOX::Heavy::_cached_library();
    return defined $file ? $file : $dl_findfile->(@_);
}

# DynaLoader's bootstrap, hooked.
sub _bootstrap {
    return MOX::Heavy::_load_from_cache(@_) if MOX::Heavy::_find_library($_[0]);
    return $bootstrap->(@_);
}

# A library of a registered archive: written into the private directory
# with its companions, and entered under MOX::Heavy's $cache_key.
sub archive_library {
    my ($dlext) = @_;
    my $cache_key = $MOX::Heavy::cache_key;
    my $member = exists &MOX::find_mox ? MOX::find_mox(undef, $cache_key, 1) : undef;
    return 0 unless $member;
    $MOX::Heavy::FullCache{$cache_key} = _dl_extract($member, $cache_key);
    (my $prefix = $member->fileName) =~ s{[^/]*\z}{};
    if (my $zip = $MOX::LastAccessedMOX) {
        for my $m ($zip->membersMatching(qr{^/?\Q$prefix\E.*\.\Q$dlext\E[^/]*\z})) {
            (my $name = $m->fileName) =~ s{.*/}{};
            _dl_extract($m, $cache_key, $name);
        }
    }
    return 1;
}

sub _dl_extract {
    my ($member, $key, $name) = @_;
    my $temp = MOX::protocol('MOX_TEMP');
    my $on = MOX::given($temp);
    MOX::remake_private_dir() if $on && !-d $temp;
    my $dir = $on ? $temp : do { require File::Spec; File::Spec->tmpdir };
    my $clean = MOX::on(MOX::protocol('MOX_CLEAN'), 'MOX_CLEAN');
    my ($fh, $path);
    if ($clean && !defined $name) {
        my $suffix = '.' . MOX::Heavy::dlext();
        ($fh, $path) = $on ? MOX::own_file($dir, $suffix) : do {
            require File::Temp;    # not in a private directory
            File::Temp::tempfile(DIR => $dir, SUFFIX => $suffix, UNLINK => 1);
        };
        binmode $fh;
        print $fh MOX::member_contents($member);
        close $fh;
        chmod 0755, $path;
        return $path;
    }
    $path = "$dir/" . (defined $name ? $name : $member->crc32String . '.' . MOX::Heavy::dlext());
    return $path if -r $path && -s _ == $member->uncompressedSize;
    # Read first: reading may fail (or load code that is written out), and
    # no temporary file may be left behind then.
    my $content = MOX::member_contents($member);
    # A new file: no other process loads a half-written library.
    require MOX::NewFile;
    return MOX::NewFile::write_new($path, $content, 0755, $MOX::progname, \&MOX::remake_private_dir);
}

# The missing members of extract_named, written together as new files;
# after a failure one at a time, for the reason.
sub write_named {
    my ($zip, $dir, @missing) = @_;
    return if eval { $zip->extract_members([map { [$_->[0], "$dir/$_->[1]", 0755] } @missing]); 1 };
    _dl_extract($_->[0], undef, $_->[1]) for @missing;
}

1;
