package MOX::Dist;
# Binary module distributions: ".mox" ZIP archives of a module's build tree
# ("blib") with a MANIFEST and a META.yml; building, installing,
# uninstalling, signing and verifying them.
use strict;
use Exporter 'import';

our $VERSION = '0.06';
our @EXPORT = qw(blib_to_mox install_mox uninstall_mox sign_mox verify_mox);

# Base address of the public module archive for "cpan://" addresses.
our $CPAN_BASE = defined $ENV{MOX_CPAN_BASE} && length $ENV{MOX_CPAN_BASE}
    ? $ENV{MOX_CPAN_BASE} : 'https://www.cpan.org';

sub default_suffix {
    require Config;
    return "$Config::Config{archname}-$Config::Config{version}.mox";
}

# ---- building -------------------------------------------------------------

sub blib_to_mox {
    my %args = @_ == 1 ? (path => $_[0]) : @_;
    require Cwd;
    require File::Spec;
    $args{dist} = File::Spec->rel2abs($args{dist}) if defined $args{dist};
    my $suffix = defined $args{suffix} ? $args{suffix} : default_suffix();
    my $started;
    if (defined $args{path}) {
        $started = Cwd::getcwd();
        chdir $args{path} or die "$!\n";
    }
    make_build_tree() unless -d 'blib';

    open my $manifest, '>', 'blib/MANIFEST' or die "$!\n";
    open my $meta, '>', 'blib/META.yml' or die "$!\n";
    binmode $_ for $manifest, $meta;
    print $manifest manifest_text(build_tree_files('blib'));
    close $manifest;

    my ($name, $version) = @args{qw(name version)};
    my $copied = copy_meta($meta, \$name, \$version);
    ($name, $version) = makefile_name_version($name, $version) unless $copied;
    $name = '' unless defined $name;
    $version = '' unless defined $version;
    my $file = "$name-$version-$suffix";
    unlink $file;
    print $meta generated_meta($name, $version, $file) unless $copied;
    close $meta or die "$!\n";

    chdir 'blib' or die "$!\n";
    my $ok = eval { write_tree_archive('.', "../$file"); 1 };
    my $error = $@;
    chdir '..';
    die $error unless $ok;
    unlink 'blib/MANIFEST', 'blib/META.yml';

    my $dist = $args{dist};
    $dist = File::Spec->catfile($started, $file) if !defined $dist && defined $started;
    if (defined $dist && $dist ne $file) {
        rename $file, $dist;
        $file = $dist;
    }
    my $url_path = File::Spec->rel2abs($file);
    $url_path =~ tr{\\:}{/|} if $^O =~ /^MSWin/;
    print "Successfully created binary distribution '$file'.\n",
          "Its contents are accessible in compliant browsers as:\n",
          "    jar:file://$url_path!/MANIFEST\n";
    chdir $started if defined $started;
    return $file;
}

# Runs the module's own build so that "blib" exists; results are not checked.
sub make_build_tree {
    require Config;
    my $make = $Config::Config{make};
    if    (-f 'Build')       { system($^X, 'Build') }
    elsif (-f 'Makefile')    { system($make) }
    elsif (-f 'Build.PL')    { system($^X, 'Build.PL'); system($^X, 'Build') }
    elsif (-f 'Makefile.PL') { system($^X, 'Makefile.PL'); system($make) }
}

# Readable files below the tree, as paths relative to it, in byte order.
sub build_tree_files {
    my ($root) = @_;
    require File::Find;
    my @files;
    File::Find::find({ no_chdir => 1, wanted => sub {
        return if -d $_ || !-r _;
        (my $rel = $File::Find::name) =~ s{\A\Q$root\E/}{};
        push @files, $rel;
    } }, $root);
    return sort @files;
}

# The MANIFEST: a header comment, the files, and a last comment line that a
# browser opening the file inside the archive runs as a page listing them.
sub manifest_text {
    my (@files) = @_;
    (my $page = <<'PAGE') =~ s/\n//g;
<html><body onload="var l=document.body.textContent.split('\n'),h='';
for(var i=0;i<l.length;i++){var t=l[i];if(!t||/^\s*#/.test(t))continue;
h+='<li><a href=&quot;'+t+'&quot;>'+t+'</a></li>';}
document.body.innerHTML='<iframe src=&quot;META.yml&quot; style=&quot;float:right;height:40%;width:40%&quot;></iframe><ul>'+h+'</ul>';">
PAGE
    return join "\n", '    <!-- accessible as jar:file:///NAME.mox!/MANIFEST in compliant browsers -->',
        @files, "    # $page";
}

# Copies the module's META.yml into the tree with "distribution_type: mox";
# fills in a missing name and version from it. True when there was one.
sub copy_meta {
    my ($out, $name, $version) = @_;
    open my $in, '<', 'META.yml' or return 0;
    while (my $line = <$in>) {
        if ($line =~ /^distribution_type:/) { print $out "distribution_type: mox\n"; next }
        print $out $line;
        if ($line =~ /^name:\s+(.*?)\s*$/) {
            $$name = $1 unless defined $$name;
            $$name =~ s/::/-/g;
        }
        $$version = $1 if $line =~ /^version:\s+(.*?)\s*$/ && !defined $$version;
    }
    return 1;
}

sub makefile_name_version {
    my ($name, $version) = @_;
    return ($name, $version) if defined $name && defined $version;
    open my $in, '<', 'Makefile' or return ($name, $version);
    while (<$in>) {
        $name    = $1 if !defined $name    && /^DISTNAME\s+=\s+(.*?)\s*$/;
        $version = $1 if !defined $version && /^VERSION\s+=\s+(.*?)\s*$/;
    }
    return ($name, $version);
}

sub generated_meta {
    my ($name, $version, $file) = @_;
    return join '', map { "$_\n" } "name: $name", "version: $version", 'build_requires: {}',
        'conflicts: {}', "dist_name: $file", 'distribution_type: mox', 'dynamic_config: 0',
        "generated_by: 'MOX::Dist version $VERSION'", 'license: unknown';
}

# A ZIP archive of everything below $dir, names relative to it, written
# beside $file and renamed over it.
sub write_tree_archive {
    my ($dir, $file) = @_;
    require Archive::Zip;
    my $zip = Archive::Zip->new;
    # A link would be packed as its target's content.
    require File::Find;
    File::Find::find({ no_chdir => 1, wanted => sub {
        die "Refusing to pack $_: it is a symbolic link\n" if -l $_;
    } }, $dir);
    $zip->addTree($dir, '') == Archive::Zip::AZ_OK() or die "$!\n";
    write_zip($zip, $file);
}

# Writes an archive as a new file over $file: nothing half-written stands
# under the name.
sub write_zip {
    my ($zip, $file) = @_;
    require Archive::Zip;
    require MOX::NewFile;
    MOX::NewFile::write_output($file, undef, sub {
        $zip->writeToFileHandle($_[0], 1) == Archive::Zip::AZ_OK() or die "Cannot write $file: $!\n";
    });
}

# ---- arguments and fetching -----------------------------------------------

# Shared argument rules of install, uninstall, sign and verify.
sub dist_args {
    my @args = @_;
    unless (@args) {
        opendir my $d, '.';
        my ($first) = sort grep { /\.mox\z/ && -f } ($d ? readdir $d : ());
        @args = (defined $first ? $first : '');
    }
    my %args = @args == 1 ? (dist => $args[0]) : @args;
    $args{dist} = '' unless defined $args{dist};
    $args{name} = $args{dist} unless defined $args{name};
    my $suffix = defined $args{suffix} ? $args{suffix} : default_suffix();
    $args{dist} .= "-$suffix" if length $args{dist} && $args{dist} !~ /\.[A-Za-z_][^.]*\z/;
    if ($args{dist} =~ m{\A\w+://}) {
        my $local = fetch($args{dist});
        $args{dist} = defined $local ? $local : '';
    }
    return %args;
}

# Mirrors an address (https or file:) into the cache directory; returns the
# local copy's path, or nothing when there is none.
sub fetch {
    my ($url) = @_;
    $url =~ s{\Acpan://([A-Za-z]{2}[A-Za-z_-]+)/}{
        my $id = uc $1;
        "$CPAN_BASE/modules/by-authors/id/" . substr($id, 0, 1) . '/' . substr($id, 0, 2) . "/$id/"
    }e;
    require MOX::Fetch;
    MOX::Fetch::check_url($url);
    my $cache = cache_dir();
    (my $local = $url) =~ s/([^A-Za-z0-9_.])/sprintf '%%%02X', ord $1/ge;
    require File::Spec;
    $local = File::Spec->catfile($cache, $local);
    my $code = MOX::Fetch::mirror($url, $local);
    die "Error $code: " . LWP::Simple::status_message($code) . " ($url)\n"
        unless LWP::Simple::is_success($code) || $code == 304;
    return -e $local ? $local : undef;
}

# MOX_TEMP, or "mox-<user id>" in the system's temporary directory; kept private.
sub cache_dir {
    require File::Spec;
    my $dir = $ENV{MOX_TEMP};
    unless (defined $dir && length $dir) {
        $dir = $ENV{MOX_TEMP} = File::Spec->catdir(File::Spec->tmpdir, "mox-$>");
    }
    require MOX::Cache;
    return MOX::Cache::private_dir($dir);
}

# ---- install, uninstall ---------------------------------------------------

sub install_mox   { install_or_uninstall('install', @_) }
sub uninstall_mox { install_or_uninstall('uninstall', @_) }

sub install_or_uninstall {
    my ($what, @args) = @_;
    my %args = dist_args(@args);
    require Cwd;
    my $started = Cwd::getcwd();
    my $temp = temp_dir();
    my @result = eval { install_from($what, $temp, %args) };
    my $error = $@;
    leave($started, $temp);
    die $error if $error;
    return wantarray ? @result : $result[0];
}

sub install_from {
    my ($what, $temp, %args) = @_;
    my $started = Cwd::getcwd();
    extract($args{dist}, "$temp/blib");
    chdir $temp or die "$!\n";
    my $name = $args{name};
    unless (length $name) {
        open my $meta, '<', 'blib/META.yml' or return leave($started, $temp);
        while (<$meta>) { if (/^name:\s+(.*?)\s*$/) { $name = $1; last } }
    }
    fix_scripts('blib/script') if -d 'blib/script';
    $name = packlist_name($name);
    require ExtUtils::Install;
    require Config;
    my $packlist = ExtUtils::Install::install_rooted_file("$Config::Config{sitearchexp}/auto/$name/.packlist");
    if ($what eq 'install') {
        # Install merges the list already there: a reinstall keeps no line
        # that names a file outside the installation directories.
        my $result = ExtUtils::Install::install_default($name);
        keep_installed_files_only($packlist, 'Not listing');
        return $result;
    }
    keep_installed_files_only($packlist, 'Not removing');
    return ExtUtils::Install::uninstall($packlist);
}

# Uninstall deletes only files below the directories that install writes
# to (below PERL_INSTALL_ROOT when that is set): a packing list that names
# anything else was not written by install. Paths are compared resolved
# ("..", ".", links), component by component.
sub keep_installed_files_only {
    my ($packlist, $action) = @_;
    return unless -f $packlist;
    require ExtUtils::Packlist;
    my @roots = grep { defined } map { resolved_path(ExtUtils::Install::install_rooted_dir($Config::Config{$_})) }
        grep { length $Config::Config{$_} }
        qw(installsitelib installsitearch installsitebin installsitescript installsiteman1dir installsiteman3dir
           installbin installscript installman1dir installman3dir);
    my $list = ExtUtils::Packlist->new($packlist);
    for my $file (sort keys %$list) {
        my $real = resolved_path($file);
        next if defined $real && grep { path_below($real, $_) } @roots;
        warn "$action $file: it lies outside the installation directories\n";
        delete $list->{$file};
    }
    $list->write($packlist);
}

# An absolute path with its directory resolved (the last component is kept
# as named, so that a link is removed, not its target); undef for a
# relative path, a "." or ".." at its end, or a directory that is not there.
sub resolved_path {
    my ($path) = @_;
    my ($dir, $leaf) = $path =~ m{\A(/.*?)/*([^/]+)/*\z}s or return $path eq '/' ? '/' : undef;
    return if $leaf eq '.' || $leaf eq '..';
    require Cwd;
    my $real = Cwd::realpath($dir) or return;
    return $real eq '/' ? "/$leaf" : "$real/$leaf";
}

sub path_below {
    my ($path, $root) = @_;
    my @path = grep { length } split m{/}, $path;
    my @root = grep { length } split m{/}, $root;
    return 0 unless @path > @root;
    $path[$_] eq $root[$_] or return 0 for 0 .. $#root;
    return 1;
}

# "::" and "-" become "/"; empty, "." and ".." parts are dropped, so the
# packing list always lies below the library's "auto" directory.
sub packlist_name {
    my ($name) = @_;
    $name = '' unless defined $name;
    $name =~ s{::|-}{/}g;
    return join '/', grep { length && $_ ne '.' && $_ ne '..' } split m{/+}, $name;
}

sub fix_scripts {
    my ($dir) = @_;
    require ExtUtils::MY;
    opendir my $d, $dir or return;
    for my $file (map { "$dir/$_" } grep { !/^\.\.?\z/ } readdir $d) {
        next unless -f $file && -T _;
        ExtUtils::MY->fixin($file);
        chmod 0555, $file;
    }
}

sub temp_dir {
    require File::Temp;
    require File::Spec;
    return File::Temp::mkdtemp(File::Spec->catdir(File::Spec->tmpdir, 'moxXXXXX')) || die "$!\n";
}

sub leave {
    my ($started, $temp) = @_;
    chdir $started;
    require File::Path;
    File::Path::rmtree($temp);
    return;
}

my $quiet_stat;
# Extracts a distribution into $dir. Members that would land outside it
# (absolute names, ".." parts) or that are symbolic links are refused.
sub extract {
    my ($dist, $dir) = @_;
    return unless length $dist && -e $dist;
    require Archive::Zip;
    unless ($quiet_stat++) {
        my $previous = $SIG{__WARN__};
        $SIG{__WARN__} = sub {
            return if $_[0] =~ /\bstat\b/;
            $previous ? $previous->(@_) : warn @_;
        };
    }
    my $zip = Archive::Zip->new;
    return unless $zip->read($dist) == Archive::Zip::AZ_OK();
    for my $member ($zip->members) {
        my $name = $member->fileName;
        if ($name =~ m{\A/|\A[A-Za-z]:|(?:\A|[/\\])\.\.(?:[/\\]|\z)} || $member->isSymbolicLink) {
            warn "Skipping $name: it would be written outside the distribution's directory\n";
            next;
        }
        # A packing list from a distribution would name files for a later
        # uninstall to delete: install writes its own.
        if ($name =~ m{(?:\A|/)\.packlist\z}) {
            warn "Skipping $name: packing lists are not installed from a distribution\n";
            next;
        }
        if ($member->isDirectory) {
            mkdir "$dir/$name";
        } elsif ($member->extractToFileNamed("$dir/$name") != Archive::Zip::AZ_OK()) {
            die "Cannot extract $name from $dist into $dir\n";
        }
    }
    return 1;
}

# ---- sign, verify ---------------------------------------------------------

sub sign_mox   { sign_or_verify('sign', @_) }
sub verify_mox { sign_or_verify('verify', @_) }

sub sign_or_verify {
    my ($what, @args) = @_;
    my %args = dist_args(@args);
    require Module::Signature;
    die "Module::Signature version 0.25 required" if $Module::Signature::VERSION < 0.25;
    require Cwd;
    require File::Spec;
    my $started = Cwd::getcwd();
    my $dist = length $args{dist} ? File::Spec->rel2abs($args{dist}) : '';
    my $temp = temp_dir();
    extract($dist, $temp);
    chdir $temp or die "$!\n";
    my $result = eval {
        if ($what eq 'sign') {
            add_signature_to_manifest();
            my $r = Module::Signature::sign(overwrite => 1, skip => 0, %args);
            write_tree_archive('.', $dist);
            $r;
        } else {
            verified(Module::Signature::verify(%args));
        }
    };
    my $error = $@;
    leave($started, $temp);
    die $error if $error;
    return $result;
}

# Only a good signature passes: "cannot verify" ('0E0', no key or no
# OpenPGP program) is 0 as a number, and every other outcome is a failure.
my %verify_failure = ('0E0' => 'the signature cannot be checked (no public key, or no OpenPGP program)',
                      -1 => 'it has no signature', -2 => 'its signature is malformed', -3 => 'its signature is bad',
                      -4 => 'its files do not match the signature', -5 => 'its files do not match its MANIFEST',
                      -6 => 'its signature uses an unknown cipher');
sub verified {
    my ($status) = @_;
    return 1 if defined $status && "$status" eq '0';
    my $reason = defined $status && $verify_failure{$status} || 'it could not be verified';
    print STDERR "Not verified: $reason\n";
    return 0;
}

sub add_signature_to_manifest {
    unless (-e 'SIGNATURE') { open my $s, '>', 'SIGNATURE' or die "$!\n" }
    open my $in, '<', 'MANIFEST' or die "$!\n";
    binmode $in;
    my @lines = <$in>;
    close $in;
    return if grep { /^SIGNATURE(?:\s|\z)/ } @lines;
    my ($first) = grep { $lines[$_] =~ /^\S/ } 0 .. $#lines;
    splice @lines, defined $first ? $first : scalar @lines, 0, "SIGNATURE\n";
    open my $out, '>', 'MANIFEST' or die "$!\n";
    binmode $out;
    print $out @lines;
    close $out or die "$!\n";
}

1;

__END__

=head1 NAME

MOX::Dist - build, install, uninstall, sign and verify binary distributions

=head1 SYNOPSIS

    use MOX::Dist;
    blib_to_mox();                  # in a module directory: Foo-Bar-1.0-<arch>-<version>.mox
    install_mox('Foo-Bar-1.0');     # suffix appended
    verify_mox('Foo-Bar-1.0.mox') or die "bad signature\n";

=head1 DESCRIPTION

The bootstrap's options -p, -i, -u, -s and -v call these functions once per
remaining argument, or once without one. Addresses (https and file: only;
"cpan://AUTHOR/file" under C<$MOX::Dist::CPAN_BASE>, from MOX_CPAN_BASE) are
mirrored into a private cache directory first.

=cut
