package MOX;
# Serves modules and scripts from ZIP archives and runs an archive's entry
# script as the main program.
use strict;
no strict 'refs';
# File::Spec, Config and MOX::Heavy are loaded where a routine needs them,
# not at every start; what a start seldom needs is MOX::Archives, compiled
# when one of its routines is first called (see archives below).

our (@MOX_INC, %MOX_INC, @LibCache, %LibCache, $LastAccessedMOX, $LastTempFile, $__import, $__unmox);
# Also known to MOX::Archives: the interpreter's version and archname, the
# running program and its private directory.
our ($ver, $arch, $progname, $mox_temp);
our $AsPerl;    # whether the packed file was started as its own interpreter
my $is_insensitive_fs;    # known once a program is started

require MOX::Program;

# The seldom needed routines, MOX::Archives's. The finder is a routine of
# its own: @INC may hold it before this module is compiled.
sub archives { MOX::require_from_records('MOX/Archives.pm') }
sub find_mox { archives(); goto &MOX::Archives::find_mox }
for my $name (qw(unmox reload_libs read_file member_contents remake_private_dir set_progname packed_file_path
                 _write_new _new_tempfile _register_archives _script_named_by_argument)) {
    *$name = sub { archives(); goto &{"MOX::Archives::$name"} };
}

$ver  = fact('version');
$arch = fact('archname');
$progname = given(protocol('MOX_PROGNAME')) ? protocol('MOX_PROGNAME') : $0;

# The host's native start-up did the start without this module and kept the
# running file open: its archive is opened now, as import opens it.
our $NativeStartFd;
_adopt_native_start() if defined $NativeStartFd && !$LibCache{$progname};
sub _adopt_native_start {
    require MOX::Zip;
    open my $handle, '<&=', $NativeStartFd or die "$progname: $!\n";
    my $zip = MOX::Zip->read($handle) or die "$progname: $@\n";
    push @LibCache, $zip;
    $LibCache{$progname} = $LastAccessedMOX = $zip;
    push @MOX_INC, $progname;
    $is_insensitive_fs = insensitive($progname);
}

sub insensitive {
    my ($path) = @_;
    my $size = sub { my $s = -s $_[0]; defined $s ? $s : -1 };
    return -s $path && $size->(lc $path) == $size->(uc $path) ? 1 : 0;
}

sub import {
    my ($class, @archives) = @_;
    set_mox_temp();
    $ENV{MOX_PROGNAME} = $0 unless given($ENV{MOX_PROGNAME});
    $progname = $ENV{MOX_PROGNAME};
    $is_insensitive_fs = insensitive($progname);
    _register_archives(@archives) if @archives;
    return if $__import;
    local $__import = 1;
    unshift @INC, \&find_mox unless grep { ref $_ && $_ == \&find_mox } @INC;
    # Unless the payload's DynaLoader hooks itself when it is loaded.
    unless ($MOX::Heavy::hooks_itself) {
        require MOX::Heavy;
        MOX::Heavy::init_dynaloader();
    }
    # The running file's archive, opened by the bootstrap.
    if ($LibCache{$progname} && !$__unmox) {
        $LastAccessedMOX = $LibCache{$progname};
        push @MOX_INC, $progname;
    } else {
        return unless unmox($progname);
        push @MOX_INC, unmox($progname, undef, undef, 1);
    }
    # Also in clean mode (into the process directory): programs read data
    # files and list module directories by path.
    _extract_inc($LibCache{$progname});
    # Started as its own interpreter: perl's command line instead of the program.
    if ($AsPerl) {
        require MOX::AsPerl;
        MOX::AsPerl::run_command_line();
    }
    my $zip = $LibCache{$progname};
    my $member = _first_member($zip, 'script/main.pl', 'main.pl');
    $member = _script_named_by_argument($zip) if !$member && defined $ARGV[0];
    die "Usage: $0 script_file_name.\n" unless $member;
    # The entry script runs as a file; the member it runs becomes the program.
    _run_member($member, undef, $member->fileName =~ m{(?:^|/)main\.pl\z});
}

# The first of the names that the archive holds (on a file system that
# ignores case, in any case).
my %lower_names;
sub _first_member {
    my ($zip, @names) = @_;
    for my $name (@names) {
        my $member = $zip->memberNamed($name);
        return $member if $member;
        next unless $is_insensitive_fs;
        my $lower = $lower_names{$zip} ||= { map { (lc $_ => $_) } reverse $zip->memberNames };
        return $zip->memberNamed($lower->{ lc $name }) if defined $lower->{ lc $name };
    }
    return;
}

# Runs a member script as the main program. During the bootstrap's
# start-up the program is handed over: the bootstrap compiles its text as
# the rest of its own main program, so that it runs as plain perl runs a
# script (run phase, outside any eval, its own DATA handle). Later calls run
# the text as a file.
our ($HandOver, $StartUp);
# (An entry script passes 1 as the second argument, clear_stack, which asks
# nothing of this host.)
sub _run_member {
    my ($member, undef, $as_file) = @_;
    my ($fh, $is_new, $path) = _tempfile($member->crc32String . '.pl', $member->uncompressedSize);
    my $prologue = "package main; shift \@INC;\n";
    # The copy holds the program's bytes only (its DATA handle reads it);
    # what a run as a file needs before them comes from the finder.
    my $content;
    if ($is_new) {
        ($fh, $content) = _write_new($fh, $member, $path);
    } else {    # the copy of an earlier run, named by the member's CRC
        # (read, not readline: a message would name the handle's line)
        read $fh, $content, -s $fh;
        seek $fh, 0, 0;
    }
    my $program = program_to_hand_over($member->fileName, $path, $content, $member);
    if ($StartUp && !$as_file) {
        close $fh;
        $HandOver = $program;
        die $HandOver;
    }
    # Run as a file, the "#!" line's switches that act at compile time
    # (-w, the open layers of -C) come before its text.
    my @switches = @{ $program->{switches} };
    my $head = $prologue . (@switches ? MOX::Switches::prologue(\@switches) : '') . line_directive($member->fileName);
    unshift @INC, sub { return (\$head, $fh) if $_[1] eq 'main' };
    MOX::Switches::apply(\@switches) if @switches;
    package main;
    my $ok = do 'main';
    die $@ if $@;
    die $HandOver if $HandOver;    # an entry script that swallowed the hand-over
    exit 0;
}

# The archive's tree in the private directory (written on the first run)
# on @INC.
sub _extract_inc {
    my ($zip) = @_;
    my $inc = "$mox_temp/inc";
    unless (-d $inc) {
        require MOX::Cache;
        MOX::Cache::extract_tree_once($zip, $inc) if $zip;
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

sub mox_handle { $LibCache{ $_[-1] } }

sub set_mox_temp {
    unless (given($ENV{MOX_TEMP})) {
        set_progname();
        require MOX::Cache;
        MOX::Cache::choose_private_dir($progname);
    }
    ($mox_temp) = $ENV{MOX_TEMP} =~ /\A([^\n]*)/ if given($ENV{MOX_TEMP});
}

# (handle, is_new, path): a content-named file of the private directory,
# an earlier run's copy when it is there with the member's size (an emptied
# or cut one is written again). A new file (_new_tempfile) is written by
# _write_new.
sub _tempfile {
    my ($name, $size) = @_;
    if (defined $name && !on(protocol('MOX_CLEAN'), 'MOX_CLEAN')) {
        my $path = "$mox_temp/$name";
        if (-r $path && (-s _ || 0) == $size) {
            open my $fh, '<', $path or die "$progname: cannot read $path: $!\n";
            binmode $fh;
            return ($fh, 0, $path);
        }
    }
    return _new_tempfile($name);
}

# A new file of this process in a private directory, which no other user
# can write (clean mode's process directory; files without a name of their
# own): (handle, path). It is removed when this process ends. Loads no
# module, so that a program meets none it did not load itself.
my @own_files;
sub own_file {
    my ($dir, $suffix) = @_;
    my $path = "$dir/.own-$$-" . (@own_files + 1) . $suffix;
    open my $fh, '+>', $path or die "Cannot create temporary file $path: $!\n";
    binmode $fh;
    push @own_files, [$$, $path];
    return ($fh, $path);
}
END { unlink map { $_->[1] } grep { $_->[0] == $$ } @own_files }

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
