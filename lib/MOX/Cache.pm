package MOX::Cache;
# The per-user cache beyond what every start needs: choosing and checking
# the private directory where no launcher chose it, and writing the
# archive's tree into it on a first run. Loaded only when needed.
use strict;

sub on { MOX::on(@_) }

# Creates the directory (0700) when missing and returns it; dies unless it
# is a real directory of this user that nobody else can write, since a
# directory in a shared place could hold files planted by another user.
# The host's check where there is one, else the same in Perl.
sub private_dir {
    my ($dir) = @_;
    mkdir $dir, 0700;
    my $reason = defined &Internals::MOX::UNSAFE_DIR ? Internals::MOX::UNSAFE_DIR($dir) : do {
        my @st = lstat $dir;
        !@st ? "$!" : -l _ ? 'it is a symbolic link' : !-d _ ? 'it is not a directory'
            : $st[4] != $> ? 'it is owned by another user' : $st[2] & 022 ? 'it is writable by group or others' : undef;
    };
    die "Refusing to use $dir: $reason\n" if defined $reason;
    return $dir;
}

# Makes the private directory again where something removed it while the
# program runs, as it was made: it and the per-user directory above it
# private and checked (private_dir dies saying why one may not be used).
sub remake_private_dir {
    my ($dir) = @_;
    my ($user_dir) = $dir =~ m{\A(.*)/[^/]*\z}s;
    private_dir($user_dir) if defined $user_dir && length $user_dir;
    return private_dir($dir);
}

# A base directory that another user could rename entries of, or point
# elsewhere, is skipped: no symbolic link on the way to it (each leading
# part of the path as given) may belong to another user, and the directory
# it resolves to and each directory above that must be owned by root or
# this user, and sticky when others can write them. Returns the resolved
# path, which is used from then on.
sub safe_base {
    my ($given) = @_;
    for (my $prefix = $given; length $prefix; $prefix =~ s{/?[^/]*\z}{}) {
        my @st = lstat $prefix;
        return undef if @st && -l _ && $st[4] != 0 && $st[4] != $>;
    }
    require Cwd;
    my $dir = Cwd::realpath($given);
    return undef unless defined $dir;
    return $dir if _owned_and_sticky_up_to_root($dir);
    return undef;
}

sub _owned_and_sticky_up_to_root {
    my ($dir) = @_;
    for (1 .. 256) {
        my @st = stat $dir or return 0;
        return 0 if $st[4] != 0 && $st[4] != $>;
        return 0 if $st[2] & 022 && !($st[2] & 01000);
        my @up = stat "$dir/.." or return 0;
        return 1 if $up[0] == $st[0] && $up[1] == $st[1];
        $dir .= '/..';
    }
    return 0;
}

# The per-user directory's name, as the launcher gives it: the effective
# user's login name, else USER, else USERNAME, else the user id; anything
# but letters and digits becomes "_".
sub user_name {
    my $name = (getpwuid $>)[0];
    $name = (grep { defined } $ENV{USER}, $ENV{USERNAME})[0] unless defined $name;
    $name = $> unless defined $name;
    $name =~ s/[^A-Za-z0-9]/_/g;
    return $name;
}

# Chooses the private directory where no launcher did (the bootstrap run
# by plain perl, or this module used by a script): the first usable base
# directory's per-user directory, and in it the file's cache directory (or
# a process directory in clean mode). Sets MOX_TEMP.
sub choose_private_dir {
    my ($progname) = @_;
    require File::Spec;
    for my $candidate ($ENV{TMPDIR}, $ENV{TEMP}, $ENV{TMP}, '/tmp', '.') {
        next unless MOX::given($candidate) && -d $candidate && -w $candidate;
        my $base = safe_base($candidate) or next;    # absolute: a program may change directory
        my $user_dir = private_dir(File::Spec->catdir($base, 'mox-' . user_name()));
        my $dir;
        my $in = -e $progname ? readable($progname) : undef;
        if (!on($ENV{MOX_CLEAN}, 'MOX_CLEAN') && $in) {
            require Digest::SHA;    # as the launcher names it
            $dir = File::Spec->catdir($user_dir, 'cache-' . Digest::SHA->new(1)->addfile($in)->hexdigest);
        } else {
            $ENV{MOX_CLEAN} = 1;
            $dir = File::Spec->catdir($user_dir, "temp-$$");
        }
        $ENV{MOX_TEMP} = $dir;
        mkdir $dir, 0700;
        last;
    }
}

# A handle reading the packed file, which must be readable: as the launcher
# refuses it, saying why.
sub readable {
    my ($file) = @_;
    my $in;
    return $in if open $in, '<:raw', $file;
    my $error = $!;
    require Errno;
    my $denied = $error == Errno::EACCES();
    $! = $error;
    die "cannot read $file: $!" . ($denied ? '; a packed executable must be readable by the user who runs it' : '') . "\n";
}

# Writes the archive's tree to $inc once (MOX::NewFile::build_tree_once):
# a half-extracted tree never stands under "inc". The host's, which writes
# several files at a time, where one runs.
sub extract_tree_once {
    my ($zip, $inc) = @_;
    if (defined &Internals::MOX::TREE_ONCE && $zip->isa('MOX::Zip')) {
        Internals::MOX::TREE_ONCE(fileno $zip->{fh}, $zip->{cd}, scalar @{ $zip->{order} }, $inc, MOX::fact('dlext'));
        return;
    }
    require MOX::NewFile;
    MOX::NewFile::build_tree_once($inc, sub { extract_tree($zip, $_[0]) });
}

# Every member below dir (which exists) under its own name; names that
# would leave the directory are passed over, and so are native libraries
# and programs, which are written where they are loaded from (the private
# directory).
sub extract_tree {
    my ($zip, $dir) = @_;
    my $dlext = MOX::fact('dlext');
    my (%made, @files);
    for my $member ($zip->members) {
        my $name = $member->fileName;
        next if $name =~ m{\A/|(?:\A|/)\.\.(?:/|\z)} || $member->isSymbolicLink;
        next if $name =~ m{\A/?shlib/|\.\Q$dlext\E\z};
        my @parts = grep { length } split m{/}, $name;
        my $path = $dir;
        for my $part ($member->isDirectory ? @parts : @parts[0 .. $#parts - 1]) {
            $path .= "/$part";
            $made{$path}++ or -d $path or mkdir $path, 0755 or die "$path: $!\n";
        }
        push @files, [$member, "$dir/$name", 0644] unless $member->isDirectory;
    }
    $zip->extract_members(\@files);
}

1;
