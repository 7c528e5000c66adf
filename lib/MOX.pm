package MOX;
# Serves modules and scripts from ZIP archives and runs an archive's entry
# script as the main program.
use strict;
no strict 'refs';
# File::Spec, Config and MOX::Heavy are loaded where a routine needs them,
# not at every start; what a start seldom needs is MOX::Archives, compiled on
# first use (see AUTOLOAD).

our (@MOX_INC, %MOX_INC, @LibCache, %LibCache, $LastAccessedMOX, $LastTempFile, $__import, $__unmox);
our $AUTOLOAD;
# Also known to MOX::Archives: the interpreter's version and archname, the
# running program and its private directory.
our ($ver, $arch, $progname, $mox_temp);
our $AsPerl;    # whether the packed file was started as its own interpreter
my $is_insensitive_fs;    # known once a program is started

sub find_mox;
sub unmox;

# A fact of the interpreter's build (version, archname, dlext, exe_ext,
# path_sep): the host's, which costs no module load, else Config's.
my (%fact, $facts_read);
sub fact {
    my ($name) = @_;
    %fact = Internals::MOX::CONFIG() if !$facts_read++ && defined &Internals::MOX::CONFIG;
    return $fact{$name} if exists $fact{$name};
    require Config;
    return $Config::Config{$name};
}

# Requires a file with the payload's records first in @INC, whatever a
# caller did to @INC meanwhile (the rests of MOX, MOX::Zip and MOX::Heavy).
# The archive finder is left out: it may be what is being compiled.
sub require_from_records {
    my ($file) = @_;
    local @INC = (grep({ defined } $MOX::Heavy::RecordHook), grep { !(ref && $_ == \&find_mox) } @INC);
    require $file;
}

$ver  = fact('version');
$arch = fact('archname');
$progname = (defined $ENV{MOX_PROGNAME} && $ENV{MOX_PROGNAME} ne '' && $ENV{MOX_PROGNAME} ne '0')
          ? $ENV{MOX_PROGNAME} : $0;

sub on { my ($v) = @_; defined $v && $v ne '' && $v ne '0' }

# The stages' own variables (MOX_TEMP, MOX_CLEAN, MOX_ARGV_n ...): in %ENV
# during start-up; when the program starts they move here, so that it and
# its children see the caller's environment (and the private directory in
# front of PATH, so that carried programs are found).
our (%Protocol, $protocol_kept);
sub protocol { my ($name) = @_; $protocol_kept ? $Protocol{$name} : $ENV{$name} }

my @library_path_variables = qw(LD_LIBRARY_PATH DYLD_LIBRARY_PATH LIBPATH LIBRARY_PATH);
sub _keep_protocol_variables {
    return if $protocol_kept++;
    my $protocol = qr/\AMOX_(?:INITIALIZED|SPAWNED|TEMP|CLEAN|DEBUG|CACHE|PROGNAME|ARGC|ARGV_\d+|0|SAVED_\w+)\z/;
    for my $name (grep { /$protocol/ } keys %ENV) {
        $Protocol{$name} = delete $ENV{$name};
    }
    # A carried program may need the libraries carried beside it.
    return if $MOX::CarriesPrograms || !defined $mox_temp;
    my $sep = fact('path_sep');
    for my $name (grep { defined $ENV{$_} } @library_path_variables) {
        if ($ENV{$name} eq $mox_temp) { delete $ENV{$name} }
        else { $ENV{$name} =~ s/\A\Q$mox_temp$sep\E// }
    }
}

sub insensitive {
    my ($path) = @_;
    my $size = sub { my $s = -s $_[0]; defined $s ? $s : -1 };
    return -s $path && $size->(lc $path) == $size->(uc $path) ? 1 : 0;
}

sub import {
    my ($class, @archives) = @_;
    set_mox_temp();
    $ENV{MOX_PROGNAME} = $0 unless on($ENV{MOX_PROGNAME});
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
    run_member($member, undef, $member->fileName =~ m{(?:^|/)main\.pl\z});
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
our $UsageOnLoad;    # whether the records' finder points Pod::Usage at the program when it is loaded
sub run_member {
    my ($member, $clear_stack, $as_file) = @_;
    my ($fh, $is_new, $path) = _tempfile($member->crc32String . '.pl', $member->uncompressedSize);
    my $prologue = "package main; shift \@INC;\n";
    $prologue .= "Internals::MOX::CLEARSTACK();\n" if defined &Internals::MOX::CLEARSTACK && $clear_stack;
    my $head = $prologue . qq{#line 1 "} . $member->fileName . qq{"\n};
    # The copy holds the program's bytes only (its DATA handle reads it);
    # what a run as a file needs before them comes from the finder.
    my $content;
    if ($is_new) {
        ($fh, $content) = _write_new($fh, '', $member);
    } else {    # the copy of an earlier run, named by the member's CRC
        $content = do { local $/; <$fh> };
        seek $fh, 0, 0;
    }
    # Most programs' "#!" lines carry no switch: then MOX::Switches stays
    # unloaded.
    my $switches = [];
    if ($content =~ /\A(#![^\n]*perl\S*[ \t]+-[^\n]*)/) {
        require MOX::Switches;
        $switches = MOX::Switches::of_line($1);
        # As perl refuses a taint switch it was not started with.
        die qq{"-$_->[0]" is on the #! line of } . $member->fileName . ": a packed program cannot honour it\n"
            for grep { $_->[0] =~ /\A[Tt]\z/ } @$switches;
    }
    if ($protocol_kept) { $Protocol{MOX_0} = $path } else { $ENV{MOX_0} = $path }
    if ($StartUp && !$as_file) {
        close $fh;
        $HandOver = { member => $member, name => $member->fileName, path => $path, content => $content,
                      switches => $switches };
        die $HandOver;
    }
    unshift @INC, sub { return (\$head, $fh) if $_[1] eq 'main' };
    MOX::Switches::apply($switches) if @$switches;
    package main;
    my $ok = do 'main';
    die $@ if $@;
    die $HandOver if $HandOver;    # an entry script that swallowed the hand-over
    exit 0;
}

# The entry scripts of archives packed by earlier versions call it so.
*_run_member = \&run_member;

# The main program text of a handed-over member: up to its __END__ or
# __DATA__ line, then the opening of its DATA handle on the rest.
sub hand_over_text {
    my ($program) = @_;
    my $code = $program->{content};
    # Most programs have no such line: then MOX::Switches stays unloaded.
    if (defined $program->{path} && $code =~ /^__(?:END|DATA)__[ \t\r]*$/m) {
        require MOX::Switches;
        if (my ($token, $start, $end) = MOX::Switches::data_token($code)) {
            $program->{data_at} = $end;
            $program->{data_main} = $token eq '__END__';
            $code = substr($code, 0, $start);
        }
    }
    # At line 1 of the main program the interpreter would act on a "#!"
    # line's switches itself, too late for some: they are applied here.
    $code =~ s/\A#![^\n]*//;
    my @switches = @{ $program->{switches} };
    my $text = "package main; BEGIN { MOX::program_compiles() } MOX::program_starts();\n"
             . (@switches ? MOX::Switches::prologue(\@switches) : '') . ($program->{prelude} || '')
             . qq{#line 1 "} . _file_of_program($program) . qq{"\n} . $code . "\n;BEGIN { MOX::data_begins(__PACKAGE__, (caller 0)[8]) }"
             . "\n__END__\n";
    MOX::Switches::apply(\@switches) if @switches;
    return $text;
}

# The program's __FILE__: its copy in the archive's tree in the private
# directory, a readable file holding its source (messages name it), where
# the tree holds it; else its member name.
sub _file_of_program {
    my ($program) = @_;
    return $program->{name} unless defined $program->{member} && defined $mox_temp;
    my $copy = "$mox_temp/inc/$program->{name}";
    return -f $copy ? $copy : $program->{name};
}

# The package and hints where the data begins; the handle's name counts as
# used, as the token would make it.
sub data_begins {
    @{$HandOver}{qw(data_package hints)} = @_;
    no strict 'refs';
    my $glob = \*{ ($HandOver->{data_main} ? 'main' : $_[0]) . '::DATA' };
}

# $^X names an interpreter of the packed file's own: "bin/perl" in the
# private directory, a link to the packed file, which then runs perl's
# command line with the program's modules (MOX::AsPerl). Its directory
# ends PATH, so that a child started as "perl" finds it where the machine
# has no perl of its own.
sub _offer_interpreter {
    return unless defined $mox_temp && index($progname, '/') == 0;
    my $bin = "$mox_temp/bin";
    my $perl = "$bin/perl";
    my $target = readlink $perl;
    unless (defined $target && $target eq $progname) {    # missing, or the file has moved
        mkdir $bin, 0700;
        my $partial = "$perl.$$.partial";
        unlink $partial;
        symlink($progname, $partial) && rename($partial, $perl) or return;
    }
    $^X = $perl;
    $ENV{PATH} = defined $ENV{PATH} && length $ENV{PATH} ? "$ENV{PATH}:$bin" : $bin;
}

# Before the program is compiled (its BEGIN blocks): its environment, and no
# error of the start-up left.
sub program_compiles {
    _keep_protocol_variables();
    _offer_interpreter();
    delete $INC{main};    # the entry script's, run as a file
    ($!, $?) = (0, 0);
}

# The first statement of a handed-over program: its DATA handle, its
# documentation for Pod::Usage, and the error variables as plain perl
# leaves them.
sub program_starts {
    if (defined $HandOver->{data_at}) { _open_data() }
    else { _close_script_handle() }
    # Its documentation is the program's for Pod::Usage, loaded now or later.
    if (defined &Pod::Usage::pod2usage) {
        require MOX::Usage;
        MOX::Usage::find_documentation_in_program();
    } else {
        $UsageOnLoad = 1;
    }
    # As a program starts under plain perl: no error of the start-up left.
    ($!, $@, $?) = (0, '', 0);
}

# The interpreter's handle on the bootstrap's own script (the null device,
# for the program's text came through a filter) would be the program's DATA
# handle, and it holds a descriptor that plain perl leaves free.
sub _close_script_handle {
    my $glob = \*{"$HandOver->{data_package}::DATA"};
    close $glob if defined fileno($glob) && -c $glob;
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
    unless (on($ENV{MOX_TEMP})) {
        set_progname();
        require MOX::Cache;
        MOX::Cache::choose_private_dir($progname);
    }
    ($mox_temp) = $ENV{MOX_TEMP} =~ /\A([^\n]*)/ if on($ENV{MOX_TEMP});
}

# (handle, is_new, path): a content-named file of the private directory,
# an earlier run's copy when it is there with the member's size (an emptied
# or cut one is written again). A new file (_new_tempfile) is put in place
# by commit().
sub _tempfile {
    my ($name, $size) = @_;
    if (defined $name && !on(protocol('MOX_CLEAN'))) {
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

# The seldom needed routines, compiled when first called.
sub AUTOLOAD {
    return if $AUTOLOAD =~ /::DESTROY\z/;
    require_from_records('MOX/Archives.pm');
    goto &$AUTOLOAD if defined &$AUTOLOAD;
    die "Undefined subroutine &$AUTOLOAD called\n";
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
