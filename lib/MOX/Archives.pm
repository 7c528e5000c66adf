package MOX;
# The archive loader's less used part, compiled the first time a caller
# needs it: registering and opening archives by name, the finder over them,
# writing new files into the private directory, and choosing the
# program's path.
use strict;
use MOX::NewFile;
no strict 'refs';

our (@MOX_INC, %MOX_INC, @LibCache, %LibCache, $LastAccessedMOX, $LastTempFile, $__unmox);
our ($ver, $arch, $progname, $mox_temp, $HandOver);

# A member's content, checked against its CRC: a damaged archive ends the
# run with a message instead of running whatever the damage left.
sub member_contents {
    my ($member) = @_;
    my ($content, $status) = $member->contents;
    $content = '' unless defined $content;
    require MOX::Payload;
    die "Cannot read " . $member->fileName . " from the archive: it is damaged\n"
        if $status != 0 || MOX::Payload::crc32($content) ne $member->crc32String;
    return $content;
}

sub find_mox {
    my ($self, $file, $member_only) = @_;
    my @list = @MOX_INC ? @MOX_INC : @INC;
    for my $entry (@list) {
        next if ref $entry && !(ref $entry eq 'SCALAR');
        my @result = unmox($entry, $file, $member_only, 1);
        next unless @result && defined $result[0];
        $MOX_INC{$entry}{$file} = 1;
        $INC{$file} = $LastTempFile if lc($file) =~ /\.pm\z/ && lc($file) !~ /^tk/;
        return $result[0];
    }
    # Not found: the error a search of directories leaves (ENOENT), which a
    # failed require's die takes as its exit status.
    $! = 2;
    return;
}

sub unmox {
    my ($archive, $file, $member_only, $allow_other_ext) = @_;
    my $zip = $LibCache{$archive};
    return if $__unmox;
    local $__unmox = 1;
    unless ($zip) {
        my ($path, $handle);
        if (!ref $archive && $archive =~ m{^\w+://}) {
            require MOX::Fetch;
            $path = MOX::Fetch::fetch_url($archive, $file) or return;
        } elsif (ref $archive eq 'SCALAR') {
            ($handle) = _tempfile();
            print $handle $$archive;
            $handle = commit($handle);
        } elsif (!ref $archive) {
            $path = $archive;
            unless (-f $path && ($allow_other_ext || $path =~ /\.mox\z/i)) {
                $path .= '.mox';
                return unless -f $path;
            }
        } else {
            return;
        }
        require MOX::Zip;
        $zip = MOX::Zip->read($handle || $path) or return;
        push @LibCache, $zip;
        $LibCache{$archive} = $zip;
    }
    $LastAccessedMOX = $zip;
    return ($archive) unless defined $file;
    my $member = _first_member($zip, "lib/$file", "arch/$file", "$arch/$file", "$ver/$file",
                               "$ver/$arch/$file", $file) or return;
    return $member if $member_only;
    my ($fh, $is_new, $path) = _tempfile($member->crc32String . '.pm', $member->uncompressedSize);
    $LastTempFile = $path;
    die "Bad Things Happened..." unless $fh;
    ($fh) = _write_new($fh, '', $member) if $is_new;
    return $fh;
}

sub reload_libs {
    my @keys = @_ ? @_ : sort keys %LibCache;
    for my $key (@keys) {
        next unless $MOX_INC{$key};
        delete $LibCache{$key};
        for my $file (sort keys %{ $MOX_INC{$key} }) {
            delete $INC{$file};
            require $file;
        }
    }
}

sub read_file {
    my $name = $_[-1];
    for my $zip (@LibCache) {
        my $m = $zip->memberNamed($name) or next;
        return member_contents($m);
    }
    return;
}

# Something removed the private directory while we run: it is made again
# (with the user directory above it, checked as before).
sub remake_private_dir {
    my $dir = defined $mox_temp ? $mox_temp : protocol('MOX_TEMP');
    return unless defined $dir && length $dir;
    require MOX::Cache;
    return MOX::Cache::remake_private_dir($dir);
}

# Writes a head and a member's content to a new file of _tempfile and puts
# it in place: (handle reading it, content). A member that cannot be read
# leaves no temporary file behind.
sub _write_new {
    my ($fh, $head, $member) = @_;
    my $content = eval { member_contents($member) };
    unless (defined $content) {
        my $error = $@;
        MOX::NewFile::discard($fh);
        die $error;
    }
    print $fh $head, $content;
    return (commit($fh), $content);
}

# Puts a new file in place (rename of its temporary name) and returns a
# handle reading it from the start.
sub commit {
    my ($fh) = @_;
    unless (MOX::NewFile::is_new($fh)) {
        seek $fh, 0, 0;
        return $fh;
    }
    my $path = MOX::NewFile::commit($fh, $progname);
    open my $in, '<', $path or die "$progname: cannot read $path: $!\n";
    binmode $in;
    return $in;
}

# A new file of the private directory for _tempfile: an anonymous one in
# clean mode or without a name, else under a temporary name that commit()
# renames into place.
sub _new_tempfile {
    my ($name) = @_;
    if (on(protocol('MOX_CLEAN'), 'MOX_CLEAN') || !defined $name) {
        remake_private_dir() unless -d $mox_temp;
        my ($fh, $path) = own_file($mox_temp, '');
        return ($fh, 1, $path);
    }
    my $path = "$mox_temp/$name";
    return (MOX::NewFile::open_new($path, $progname, \&remake_private_dir, '+>'), 1, $path);
}

# Archives named to import (patterns allowed) are searched by the finder.
sub _register_archives {
    for my $arg (@_) {
        if ($arg =~ /[?*{}\[\]]/) {
            require File::Glob;
            push @MOX_INC, unmox($_, undef, undef, 1) for File::Glob::bsd_glob($arg);
        } else {
            push @MOX_INC, unmox($arg, undef, undef, 1);
        }
    }
}

# An archive without an entry script runs the script its first argument
# names.
sub _script_named_by_argument {
    my ($zip) = @_;
    my $arg = $ARGV[0];
    my $member = _first_member($zip, "script/$arg", "script/$arg.pl", $arg, "$arg.pl")
        or die "Can't open perl script \"$ARGV[0]\": No such file or directory";
    shift @ARGV;
    return $member;
}

# The packed file this run reads: the host's rule, or without a host the
# same rule in Perl (packed_file_path).
sub set_progname {
    $progname = defined &Internals::MOX::PROGRAM_PATH ? Internals::MOX::PROGRAM_PATH() : packed_file_path();
}

# Named by MOX_PROGNAME when it is on (the launcher publishes its path), else
# by $0. A name in the host's own copy directory stands for its last
# component; a name that is not a readable file here (or, published, has no
# directory part) is looked for on PATH: the first executable file there.
sub packed_file_path {
    my $published = given($ENV{MOX_PROGNAME});
    my $named = $published ? $ENV{MOX_PROGNAME} : $0;
    my $dir = given($ENV{MOX_TEMP}) ? $ENV{MOX_TEMP} : undef;
    $named = substr($named, rindex($named, '/') + 1) if defined $dir && index($named, "$dir/host/") == 0;
    return $named if (!$published || index($named, '/') >= 0) && -f $named && -r _;
    for my $entry (grep { length } split /:/, defined $ENV{PATH} ? $ENV{PATH} : '') {
        next if defined $ENV{MOX_TEMP} && $entry eq $ENV{MOX_TEMP};
        (my $candidate = $entry) =~ s{/+\z}{};
        $candidate .= "/$named";
        return $candidate if -f $candidate && -x _;
    }
    return $named;
}

1;
