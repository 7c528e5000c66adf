package MOX::Archives;
# The archive loader's less used part, compiled the first time a caller
# needs it (MOX hands these routines over): registering and opening
# archives by name, the finder over them, writing new files into the
# private directory, and choosing the program's path. The archives and the
# program are MOX's.
use strict;
use MOX::NewFile;
no strict 'refs';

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
    my @list = @MOX::MOX_INC ? @MOX::MOX_INC : @INC;
    for my $entry (@list) {
        next if ref $entry && !(ref $entry eq 'SCALAR');
        my @result = unmox($entry, $file, $member_only, 1);
        next unless @result && defined $result[0];
        $MOX::MOX_INC{$entry}{$file} = 1;
        $INC{$file} = $MOX::LastTempFile if lc($file) =~ /\.pm\z/ && lc($file) !~ /^tk/;
        return $result[0];
    }
    # Not found: the error a search of directories leaves (ENOENT), which a
    # failed require's die takes as its exit status.
    $! = 2;
    return;
}

sub unmox {
    my ($archive, $file, $member_only, $allow_other_ext) = @_;
    my $zip = $MOX::LibCache{$archive};
    return if $MOX::__unmox;
    local $MOX::__unmox = 1;
    unless ($zip) {
        my ($path, $handle);
        if (!ref $archive && $archive =~ m{^\w+://}) {
            require MOX::Fetch;
            $path = MOX::Fetch::fetch_url($archive, $file) or return;
        } elsif (ref $archive eq 'SCALAR') {
            ($handle) = MOX::_tempfile();
            print $handle $$archive;
            seek $handle, 0, 0;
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
        push @MOX::LibCache, $zip;
        $MOX::LibCache{$archive} = $zip;
    }
    $MOX::LastAccessedMOX = $zip;
    return ($archive) unless defined $file;
    my $member = MOX::_first_member($zip, "lib/$file", "arch/$file", "$MOX::arch/$file", "$MOX::ver/$file",
                                    "$MOX::ver/$MOX::arch/$file", $file) or return;
    return $member if $member_only;
    my ($fh, $is_new, $path) = MOX::_tempfile($member->crc32String . '.pm', $member->uncompressedSize);
    $MOX::LastTempFile = $path;
    ($fh) = _write_new($fh, $member, $path) if $is_new;
    return $fh;
}

sub reload_libs {
    my @keys = @_ ? @_ : sort keys %MOX::LibCache;
    for my $key (@keys) {
        next unless $MOX::MOX_INC{$key};
        delete $MOX::LibCache{$key};
        for my $file (sort keys %{ $MOX::MOX_INC{$key} }) {
            delete $INC{$file};
            require $file;
        }
    }
}

sub read_file {
    my $name = $_[-1];
    for my $zip (@MOX::LibCache) {
        my $m = $zip->memberNamed($name) or next;
        return member_contents($m);
    }
    return;
}

# Something removed the private directory while we run: it is made again
# (with the user directory above it, checked as before).
sub remake_private_dir {
    my $dir = defined $MOX::mox_temp ? $MOX::mox_temp : MOX::protocol('MOX_TEMP');
    return unless defined $dir && length $dir;
    require MOX::Cache;
    return MOX::Cache::remake_private_dir($dir);
}

# Writes a member's content to the new file of _tempfile (its handle, or
# without one its path, written as a new file): (handle reading it from the
# start, content). A member that cannot be read leaves no file behind.
sub _write_new {
    my ($fh, $member, $path) = @_;
    my $content = member_contents($member);
    if ($fh) {
        print $fh $content;
        seek $fh, 0, 0;
        return ($fh, $content);
    }
    MOX::NewFile::write_new($path, $content, undef, $MOX::progname, \&remake_private_dir);
    open my $in, '<', $path or die "$MOX::progname: cannot read $path: $!\n";
    binmode $in;
    return ($in, $content);
}

# A new file of the private directory for _tempfile: (handle, 1, path) of an
# anonymous one in clean mode or without a name, else (undef, 1, path) of
# one that _write_new writes.
sub _new_tempfile {
    my ($name) = @_;
    if (MOX::on(MOX::protocol('MOX_CLEAN'), 'MOX_CLEAN') || !defined $name) {
        remake_private_dir() unless -d $MOX::mox_temp;
        my ($fh, $path) = MOX::own_file($MOX::mox_temp, '');
        return ($fh, 1, $path);
    }
    return (undef, 1, "$MOX::mox_temp/$name");
}

# Archives named to import (patterns allowed) are searched by the finder.
sub _register_archives {
    for my $arg (@_) {
        if ($arg =~ /[?*{}\[\]]/) {
            require File::Glob;
            push @MOX::MOX_INC, unmox($_, undef, undef, 1) for File::Glob::bsd_glob($arg);
        } else {
            push @MOX::MOX_INC, unmox($arg, undef, undef, 1);
        }
    }
}

# An archive without an entry script runs the script its first argument
# names.
sub _script_named_by_argument {
    my ($zip) = @_;
    my $arg = $ARGV[0];
    my $member = MOX::_first_member($zip, "script/$arg", "script/$arg.pl", $arg, "$arg.pl")
        or die "Can't open perl script \"$ARGV[0]\": No such file or directory";
    shift @ARGV;
    return $member;
}

# The packed file this run reads: the host's rule, or without a host the
# same rule in Perl (packed_file_path).
sub set_progname {
    $MOX::progname = defined &Internals::MOX::PROGRAM_PATH ? Internals::MOX::PROGRAM_PATH() : packed_file_path();
}

# Named by MOX_PROGNAME when it is on (the launcher publishes its path), else
# by $0. A name in the host's own copy directory stands for its last
# component; a name that is not a readable file here (or, published, has no
# directory part) is looked for on PATH: the first executable file there.
sub packed_file_path {
    my $published = MOX::given($ENV{MOX_PROGNAME});
    my $named = $published ? $ENV{MOX_PROGNAME} : $0;
    my $dir = MOX::given($ENV{MOX_TEMP}) ? $ENV{MOX_TEMP} : undef;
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
