package MOX;
# Serves modules and scripts from ZIP archives and runs an archive's entry
# script as the main program.
use strict;
no strict 'refs';
# File::Spec and Config are loaded where a routine needs them, not at
# every start.
use MOX::Heavy;
use MOX::Switches;

our (@MOX_INC, %MOX_INC, @LibCache, %LibCache, $LastAccessedMOX, $LastTempFile, $__import, $__unmox);

my $ver  = MOX::Heavy::fact('version');
my $arch = MOX::Heavy::fact('archname');
my $progname = (defined $ENV{MOX_PROGNAME} && $ENV{MOX_PROGNAME} ne '' && $ENV{MOX_PROGNAME} ne '0')
             ? $ENV{MOX_PROGNAME} : $0;
my $is_insensitive_fs = insensitive($progname);
my $mox_temp;

sub on { my ($v) = @_; defined $v && $v ne '' && $v ne '0' }

sub insensitive {
    my ($path) = @_;
    my $size = sub { my $s = -s $_[0]; defined $s ? $s : -1 };
    return -s $path && $size->(lc $path) == $size->(uc $path) ? 1 : 0;
}

sub import {
    my ($class, @archives) = @_;
    _set_progname();
    _set_mox_temp();
    $ENV{MOX_PROGNAME} = $0 unless on($ENV{MOX_PROGNAME});
    $progname = $ENV{MOX_PROGNAME};
    $is_insensitive_fs = insensitive($progname);
    for my $arg (@archives) {
        if ($arg =~ /[?*{}\[\]]/) {
            require File::Glob;
            push @MOX_INC, unmox($_, undef, undef, 1) for File::Glob::bsd_glob($arg);
        } else {
            push @MOX_INC, unmox($arg, undef, undef, 1);
        }
    }
    return if $__import;
    local $__import = 1;
    unshift @INC, \&find_mox unless grep { ref $_ && $_ == \&find_mox } @INC;
    require MOX::Heavy;
    MOX::Heavy::_init_dynaloader();
    return unless unmox($progname);
    push @MOX_INC, unmox($progname, undef, undef, 1);
    # Also in clean mode (into the process directory): programs read data
    # files and list module directories by path.
    _extract_inc($progname);
    my $zip = $LibCache{$progname};
    my $member = _first_member($zip, 'script/main.pl', 'main.pl');
    if (!$member && defined $ARGV[0]) {
        my $arg = $ARGV[0];
        $member = _first_member($zip, "script/$arg", "script/$arg.pl", $arg, "$arg.pl")
            or die "Can't open perl script \"$ARGV[0]\": No such file or directory";
        shift @ARGV;
    }
    die "Usage: $0 script_file_name.\n" unless $member;
    # The entry script runs as a file; the member it runs becomes the program.
    _run_member($member, undef, $member->fileName =~ m{(?:^|/)main\.pl\z});
}

sub _first_member {
    my ($zip, @names) = @_;
    my (%exact, %lower);
    for my $m ($zip->members) {
        $exact{ $m->fileName } = $m;
        $lower{ lc $m->fileName } = $m;
    }
    for my $name (@names) {
        return $exact{$name} if $exact{$name};
        return $lower{ lc $name } if $is_insensitive_fs && $lower{ lc $name };
    }
    return;
}

# Runs a member script as the main program. During the bootstrap's
# start-up the program is handed over: the bootstrap compiles its text as
# the rest of its own main program, so that it runs as plain perl runs a
# script (run phase, outside any eval, its own DATA handle). Later calls run
# the text as a file.
our ($HandOver, $StartUp);
sub _run_member {
    my ($member, $clear_stack, $as_file) = @_;
    my ($fh, $is_new, $path) = _tempfile($member->crc32String . '.pl');
    my $prologue = "package main; shift \@INC;\n";
    $prologue .= "Internals::MOX::CLEARSTACK();\n" if defined &Internals::MOX::CLEARSTACK && $clear_stack;
    my $head = $prologue . qq{#line 1 "} . $member->fileName . qq{"\n};
    my $content;
    if ($is_new) {
        $content = member_contents($member);
        print $fh $head, $content;
        $fh = commit($fh);
    } else {    # the copy of an earlier run, named by the member's CRC
        $content = do { local $/; <$fh> };
        substr($content, 0, length $head) = '' if substr($content, 0, length $head) eq $head;
        seek $fh, 0, 0;
    }
    my $switches = MOX::Switches::of_line($content =~ /\A([^\n]*)/ ? $1 : '');
    $ENV{MOX_0} = $path;
    if ($StartUp && !$as_file) {
        close $fh;
        $HandOver = { member => $member, name => $member->fileName, path => $path, offset => length($head),
                      content => $content, switches => $switches };
        die $HandOver;
    }
    unshift @INC, sub { return $fh if $_[1] eq 'main' };
    MOX::Switches::apply($switches);
    package main;
    my $ok = do 'main';
    die $@ if $@;
    die $HandOver if $HandOver;    # an entry script that swallowed the hand-over
    exit 0;
}

# The main program text of a handed-over member: up to its __END__ or
# __DATA__ line, then the opening of its DATA handle on the rest.
sub _hand_over_text {
    my ($program) = @_;
    my $code = $program->{content};
    while ($code =~ /^(__(?:END|DATA)__)[ \t\r]*(?:\n|\z)/mg) {
        my ($token, $start, $end) = ($1, $-[0], $+[0]);
        # A token inside a documentation block is no token.
        next if MOX::Switches::in_documentation(substr($code, 0, $start));
        $program->{data_at} = $program->{offset} + $end;
        $program->{data_main} = $token eq '__END__';
        $code = substr($code, 0, $start);
        last;
    }
    # At line 1 of the main program the interpreter would act on a "#!"
    # line's switches itself, too late for some: they are applied here.
    $code =~ s/\A#![^\n]*//;
    my $text = "package main; MOX::_program_starts();\n" . MOX::Switches::prologue($program->{switches})
             . qq{#line 1 "$program->{name}"\n} . $code . "\n;BEGIN { MOX::_data_scope(__PACKAGE__, (caller 0)[8]) }"
             . "\n__END__\n";
    MOX::Switches::apply($program->{switches});
    return $text;
}

# The package and hints where the data begins; the handle's name counts as
# used, as the token would make it.
sub _data_scope {
    @{$HandOver}{qw(data_package hints)} = @_;
    no strict 'refs';
    my $glob = \*{ ($HandOver->{data_main} ? 'main' : $_[0]) . '::DATA' };
}

# DATA of the handed-over program: its temporary copy from the data on,
# decoded as UTF-8 when the program was compiled under "use utf8".
sub _program_starts {
    _open_data();
    _find_documentation_in_program();
    # As a program starts under plain perl: no error of the start-up left.
    ($!, $@, $?) = (0, '', 0);
}

# Pod::Usage reads the documentation of $0, which names the executable: it
# is pointed at the program's copy (MOX_0) and formats it itself (perldoc,
# an interpreter program, is not there to run).
sub _find_documentation_in_program {
    return unless defined &Pod::Usage::pod2usage;
    my $original = \&Pod::Usage::pod2usage;
    my $wrapper = sub {
        my ($first, @rest) = @_;
        my %opts = @rest ? ($first, @rest) : ref $first eq 'HASH' ? %$first
                 : !defined $first ? () : $first =~ /^[-+]?\d+$/ ? (-exitval => $first) : (-message => $first);
        %opts = map { (my $k = $_) =~ s/^(?=\w)/-/; (lc $k => $opts{$_}) } keys %opts;
        $opts{-input} = $ENV{MOX_0} unless defined $opts{-input};
        $opts{-noperldoc} = 1 unless exists $opts{-noperldoc};
        @_ = (\%opts);
        goto &$original;
    };
    no strict 'refs';
    no warnings 'redefine';
    # The routine and every imported copy of it.
    my @stashes = ('main::');
    while (defined(my $stash = shift @stashes)) {
        push @stashes, map { "$stash$_" } grep { /::\z/ && $_ ne 'main::' } keys %$stash;
        my $glob = ${$stash}{pod2usage} or next;
        *{"${stash}pod2usage"} = $wrapper if ref \$glob eq 'GLOB' && defined *{$glob}{CODE} && *{$glob}{CODE} == $original;
    }
}

sub _open_data {
    my $program = $HandOver;
    return unless defined $program->{data_at};
    my $package = $program->{data_main} ? 'main' : $program->{data_package};
    no strict 'refs';
    open *{"${package}::DATA"}, '<', $program->{path} or die "$program->{path}: $!\n";
    binmode *{"${package}::DATA"}, $program->{hints} & 0x00800000 ? ':utf8' : ':raw';
    seek *{"${package}::DATA"}, $program->{data_at}, 0;
}

# A member's content, checked against its CRC: a damaged archive ends the
# run with a message instead of running whatever the damage left.
sub member_contents {
    my ($member) = @_;
    my ($content, $status) = $member->contents;
    $content = '' unless defined $content;
    die "Cannot read " . $member->fileName . " from the archive: it is damaged\n"
        if $status != 0 || MOX::Zip::crc32_of($content) ne $member->crc32String;
    return $content;
}

sub _extract_inc {
    my ($key) = @_;
    my $inc = "$mox_temp/inc";
    unless (-d $inc) {
        my $lock = "$inc.lock";
        for (1 .. 10) {
            if (mkdir $lock, 0755) {
                _write_lock_holder($lock);
                last;
            }
            next if _take_stale_lock($lock);
            sleep 1;
        }
        unless (-d $inc) {
            # Extract beside the final name, then rename: a half-extracted
            # tree never stands under "inc".
            my $partial = "$inc.$$.partial";
            my $zip = $LibCache{$key};
            if ($zip && eval { _extract_tree($zip, $partial); 1 }) {
                rename $partial, $inc or remove_tree($partial);
            } elsif (-d $partial) {
                remove_tree($partial);    # an incomplete tree is never used
            }
        }
        unlink "$lock/pid";
        rmdir $lock;
    }
    # In the loader's own lookup order, after the payload's records and
    # before the rest. Members at the top of the archive are served by the
    # finder after these: "inc" itself holds the others, and a walk over
    # @INC would meet them twice.
    my @dirs = grep { -d $_ } map { "$inc/$_" } 'lib', 'arch', $arch, $ver, "$ver/$arch";
    my $records = $MOX::Heavy::RecordHook;
    my @first = grep { $records && ref && $_ == $records } @INC;
    @INC = (@first, @dirs, grep { !($records && ref && $_ == $records) } @INC);
}

# The lock directory names its holder's process; a lock whose holder is
# gone (killed while extracting) is taken over at once.
sub _write_lock_holder {
    my ($lock) = @_;
    open my $fh, '>', "$lock/pid" or return;
    print $fh "$$\n";
    close $fh;
}

sub _take_stale_lock {
    my ($lock) = @_;
    open my $fh, '<', "$lock/pid" or return 0;
    my ($pid) = <$fh> =~ /\A(\d+)/;
    close $fh;
    return 0 unless $pid && !kill(0, $pid);
    require Errno;
    return 0 unless $! == Errno::ESRCH();    # only a holder that is gone
    unlink "$lock/pid";
    rmdir $lock;
    return 1;
}

# Every member below dir under its own name; names that would leave the
# directory are passed over, and so are native libraries and programs,
# which are written where they are loaded from (the private directory).
sub _extract_tree {
    my ($zip, $dir) = @_;
    mkdir $dir, 0700 or die "$dir: $!\n";
    my $dlext = MOX::Heavy::fact('dlext');
    for my $member ($zip->members) {
        my $name = $member->fileName;
        next if $name =~ m{\A/|(?:\A|/)\.\.(?:/|\z)} || $member->isSymbolicLink;
        next if $name =~ m{\A/?shlib/|\.\Q$dlext\E\z};
        my @parts = grep { length } split m{/}, $name;
        my $path = $dir;
        for my $part ($member->isDirectory ? @parts : @parts[0 .. $#parts - 1]) {
            $path .= "/$part";
            -d $path or mkdir $path, 0755 or die "$path: $!\n";
        }
        next if $member->isDirectory;
        open my $out, '>', "$dir/$name" or die "$dir/$name: $!\n";
        binmode $out;
        print $out member_contents($member) and close $out or die "$dir/$name: $!\n";
    }
}

# Removes a tree without following links; it needs no module (a full disk
# may leave no room for one).
sub remove_tree {
    my ($path) = @_;
    if (-d $path && !-l $path) {
        opendir my $d, $path or return;
        my @entries = grep { $_ ne '.' && $_ ne '..' } readdir $d;
        closedir $d;
        remove_tree("$path/$_") for @entries;
        rmdir $path;
    } else {
        unlink $path;
    }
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
            $path = fetch_url($archive, $file) or return;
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
    my ($fh, $is_new, $path) = _tempfile($member->crc32String . '.pm');
    $LastTempFile = $path;
    die "Bad Things Happened..." unless $fh;
    if ($is_new) {
        print $fh member_contents($member);
        $fh = commit($fh);
    }
    return $fh;
}

# Addresses are fetched by https (certificates checked) and file: only.
sub check_url {
    my ($url) = @_;
    my ($scheme) = $url =~ m{^(\w+)://};
    die "Refusing to fetch $url: only https and file addresses are allowed\n"
        unless defined $scheme && (lc $scheme eq 'https' || lc $scheme eq 'file');
}

# Mirrors an address to a path with certificate checks, following no
# redirect to another scheme than https or file; the status code.
sub mirror {
    my ($url, $path) = @_;
    check_url($url);
    require LWP::Simple;
    my $ua = $LWP::Simple::ua;
    $ua->ssl_opts(verify_hostname => 1) if $ua->can('ssl_opts');
    $ua->protocols_allowed(['https', 'file']);
    return LWP::Simple::mirror($url, $path);
}

our %url_copy;
sub fetch_url {
    my ($url, $file) = @_;
    check_url($url);
    $url .= 'pm=' . (defined $file ? $file : '') if $url =~ /[?&;]/;
    # Archives in the cache are run: it must be a private directory of this
    # user, or the per-user one in the system's temporary directory is used.
    require File::Spec;
    my $cache = defined $ENV{MOX_CACHE} ? $ENV{MOX_CACHE} : ($ENV{MOX_CACHE} = '_mox');
    unless (eval { private_dir($cache) }) {
        $ENV{MOX_CACHE} = $cache = File::Spec->catdir(File::Spec->tmpdir, "mox-$>");
        eval { private_dir($cache) } or return;
    }
    (my $local = $url) =~ s/([^\w.])/sprintf '%%%02X', ord $1/ge;
    my $path = File::Spec->catfile($cache, $local);
    mirror($url, $path);
    return unless -e $path;
    $url_copy{$url} = $path;
    return $path;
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

sub mox_handle { $LibCache{ $_[-1] } }

sub _set_progname {
    my $exe = MOX::Heavy::fact('exe_ext');
    my $sep = MOX::Heavy::fact('path_sep');
    $progname = $ENV{MOX_PROGNAME} if on($ENV{MOX_PROGNAME});
    $progname = $0 unless defined $progname && length $progname;
    # More than one component: the path has a directory part.
    if (!on($ENV{MOX_PROGNAME}) || index($progname, '/') >= 0) {
        return if -s $progname;
        if (-s "$progname$exe") { $progname .= $exe; return }
    }
    require File::Spec;
    for my $dir (split /\Q$sep\E/, defined $ENV{PATH} ? $ENV{PATH} : '') {
        next if exists $ENV{MOX_TEMP} && $dir eq $ENV{MOX_TEMP};
        my $c = File::Spec->catfile($dir, "$progname$exe");
        if (-s $c) { $progname = $c; return }
        $c = File::Spec->catfile($dir, $progname);
        if (-s $c) { $progname = $c; return }
    }
}

# Creates the directory (0700) when missing and returns it; dies unless it
# is a real directory of this user that nobody else can write, since a
# directory in a shared place could hold files planted by another user.
sub private_dir {
    my ($dir) = @_;
    mkdir $dir, 0700;
    my @st = lstat $dir;
    die "Refusing to use $dir: it is not a private directory of this user\n"
        if !@st || -l _ || !-d _ || $st[4] != $> || $st[2] & 022;
    return $dir;
}

# A base directory that another user could rename entries of is skipped:
# it and each directory above it must be owned by root or this user, and
# sticky when others can write it.
sub safe_base {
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

sub _set_mox_temp {
    if (on($ENV{MOX_TEMP})) { ($mox_temp) = $ENV{MOX_TEMP} =~ /\A([^\n]*)/; return }
    require File::Spec;
    for my $candidate ($ENV{TMPDIR}, $ENV{TEMP}, $ENV{TMP}, '/tmp', '.') {
        next unless on($candidate) && -d $candidate && -w $candidate && safe_base($candidate);
        my $base = File::Spec->rel2abs($candidate);    # a program may change directory
        my $user = (grep { on($_) } $ENV{USERNAME}, $ENV{USER})[0] || $>;
        $user =~ s/\W/_/g;
        my $user_dir = private_dir(File::Spec->catdir($base, "mox-$user"));
        my $dir;
        if (!on($ENV{MOX_CLEAN}) && (stat $progname)[9]) {
            require Digest::SHA;    # as the launcher names it
            open my $in, '<', $progname;
            my $d = Digest::SHA->new(1);
            if ($in) { binmode $in; $d->addfile($in) }
            $dir = File::Spec->catdir($user_dir, 'cache-' . $d->hexdigest);
        } else {
            $ENV{MOX_CLEAN} = 1;
            $dir = File::Spec->catdir($user_dir, "temp-$$");
        }
        $ENV{MOX_TEMP} = $dir;
        mkdir $dir, 0700;
        last;
    }
    ($mox_temp) = $ENV{MOX_TEMP} =~ /\A([^\n]*)/ if on($ENV{MOX_TEMP});
}

# (handle, is_new, path). New content-named files are written under a
# temporary name and renamed into place by commit().
my %partial;
sub _tempfile {
    my ($name) = @_;
    if (on($ENV{MOX_CLEAN}) || !defined $name) {
        require File::Temp;
        my ($fh, $path) = eval { File::Temp::tempfile(DIR => $mox_temp, UNLINK => 1) };
        die "Cannot create temporary file: $!" unless $fh;
        binmode $fh;
        return ($fh, 1, $path);
    }
    my $path = "$mox_temp/$name";
    if (-r $path) {
        open my $fh, '<', $path or die "$progname: cannot read $path: $!\n";
        binmode $fh;
        return ($fh, 0, $path);
    }
    my $tmp = "$path.$$.partial";
    my $fh;
    open $fh, '+>', $tmp or (_remake_private_dir() && open $fh, '+>', $tmp)
        or die "$progname: cannot write $path: $!\n";
    binmode $fh;
    $partial{$fh} = [$tmp, $path];
    return ($fh, 1, $path);
}

# Something removed the private directory while we run: it is made again
# (with the user directory above it, checked as before).
sub _remake_private_dir {
    my $dir = defined $mox_temp ? $mox_temp : $ENV{MOX_TEMP};
    return unless defined $dir && length $dir;
    my ($user_dir) = $dir =~ m{\A(.*)/[^/]*\z}s;
    private_dir($user_dir) if defined $user_dir && length $user_dir && !-d $user_dir;
    mkdir $dir, 0700;
    return -d $dir;
}

# Puts a new file in place (rename of its temporary name) and returns a
# handle reading it from the start.
sub commit {
    my ($fh) = @_;
    my $names = delete $partial{$fh};
    unless ($names) {
        seek $fh, 0, 0;
        return $fh;
    }
    unless (close($fh) && rename($names->[0], $names->[1])) {
        my $error = "$!";
        unlink $names->[0];
        die "$progname: cannot write $names->[1]: $error\n";
    }
    open my $in, '<', $names->[1] or die "$progname: cannot read $names->[1]: $!\n";
    binmode $in;
    return $in;
}

1;

__END__

=head1 NAME

MOX - modules and scripts from ZIP archives

=head1 SYNOPSIS

    use MOX 'lib/*.mox';     # register archives; modules are then found in them

=head1 DESCRIPTION

Keeps a cache of open archives, puts a finder at the head of C<@INC> that
serves requested files from them, and runs an archive's entry script
(C<script/main.pl>) when the program itself is an archive.

=cut
