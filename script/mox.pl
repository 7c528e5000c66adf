#!/usr/bin/perl
# The bootstrap: turns the running packed executable into a working
# interpreter environment and starts the packaged program; without an archive
# (or after "--mox-options") it is the command-line tool. It loads no module
# before its module hook is in place, so it uses built-in functions only.
package __mox_pl;
{
# The native start-up: the host found what this start needs in the private
# directory (see Internals::MOX::NATIVE_START), answers the module hook's
# lookups itself, and drops the rest of this file, the full start-up, from
# the source; the program's text comes in its place.
sub native_record_hook {
    my ($self, $file) = @_;
    return if ref $file || !length $file;
    # Pod::Usage loaded while the program runs documents the program too.
    return do { require MOX::Usage; MOX::Usage::load_for_program() } if $MOX::Program::UsageOnLoad && $file eq 'Pod/Usage.pm';
    my $copy = Internals::MOX::RECORD_COPY($file);
    return $copy if !defined $copy || ref $copy;
    open my $in, '<', $copy or die "$MOX::progname: cannot read $copy: $!\n";
    binmode $in;
    return $in;
}

# The host set the interpreter's own variables aside (MOX_SAVED_...), so
# that the caller's environment changes nothing in a packed application;
# programs it starts see them again. Their values, by name.
sub restore_saved_variables {
    # Each deleted value is kept through a scalar: an element "delete"
    # returns into a list keeps its tie to the environment, and copying that
    # list sets the variable again.
    my %saved;
    for my $name (grep { exists $ENV{"MOX_SAVED_$_"} } qw(PERL5OPT PERL5LIB PERLLIB PERL5DB PERL_USE_UNSAFE_INC)) {
        $saved{$name} = delete $ENV{"MOX_SAVED_$name"};
    }
    @ENV{ keys %saved } = values %saved;
    return %saved;
}

# MOX's archive finder, for what neither the records nor the archive's tree
# answer: MOX is compiled the first time a lookup gets this far.
sub archive_finder { require MOX; goto &MOX::find_mox }

# After the native start-up the program may still call MOX's routines
# (read_file, unmox ...) without loading MOX, as after the full one, which
# has loaded it: MOX answers for routines it has not compiled yet by
# compiling itself on the first such call.
sub MOX::AUTOLOAD {
    my $name = $MOX::AUTOLOAD;
    return if $name =~ /::DESTROY\z/;
    require MOX;
    goto &$name if defined &$name;
    die sprintf "Undefined subroutine &%s called at %s line %d.\n", $name, (caller)[1, 2];
}

sub native_start {
    my ($name, $path, $content, $text) = Internals::MOX::NATIVE_START(\&native_record_hook, \&archive_finder)
        or return;
    $ENV{MOX_INITIALIZED} = 2;
    $ENV{MOX_PROGNAME} = $MOX::progname;
    $ENV{MOX_0} = $path;
    restore_saved_variables();
    $MOX::Heavy::RecordHook = \&native_record_hook;
    unless ($MOX::Heavy::hooks_itself) {
        require MOX::Heavy;
        MOX::Heavy::init_dynaloader();
    }
    # A program with switches on its "#!" line or a data line: the
    # runtime's Perl makes its text.
    unless (defined $text) {
        require MOX::Program;
        $MOX::Program::HandOver = MOX::Program::program_to_hand_over($name, $path, $content, $name);
        $text = MOX::Program::hand_over_text($MOX::Program::HandOver);
    }
    Internals::MOX::HAND_OVER($text);
}
}
BEGIN { $::__ERROR = $@ if defined &Internals::MOX::NATIVE_START && !eval { native_start(); 1 } }

# The full start-up.
# The whole bootstrap is one block, so that its names are out of scope when
# a handed-over program is compiled after it. Its state is in package
# variables: its parts in modules of their own (boot_part) read and set it,
# and may be compiled after the block has ended, when its lexicals are
# fresh ones.
{

our ($mox_temp, $progname, @tmpfile);
our ($data_pos, $start_pos, %require_list, %names_by_leaf, $quiet, @mox_args, $logfh, $fh);
our @native_records;      # entered, their copies not yet looked at
our $dlext;               # the extension of native libraries, from the host
# Deletes the files written in clean mode, and without a host (which
# removes the directory once nothing uses it) the emptied directories.
END {
    if (on(protocol_var('MOX_CLEAN'), 'MOX_CLEAN')) {
        unlink @tmpfile;
        if (defined $mox_temp && !defined &Internals::MOX::BOOT) {
            rmdir $mox_temp;
            (my $user_dir = $mox_temp) =~ s{[^\\/]*\z}{};
            $user_dir =~ s{[\\/]\z}{};
            rmdir $user_dir if length $user_dir;
        }
    }
}

# Routines that a warm start of a packed program does not call live in
# modules of their own by role, required where they are needed (compiling
# them costs every start): MOX::Boot::Writing (first runs and clean mode),
# MOX::Boot::Plain (without a host), MOX::Boot::Tool (the command-line
# tool). The routine $name of the part $role:
sub boot_part {
    my ($role, $name) = @_;
    load_own_module("MOX/Boot/$role.pm");
    return "MOX::Boot::$role"->can($name);
}

# The format of the payload in Perl, where no host reads it (from the
# interpreter's directories, where no hook is in place yet).
sub payload_format { require MOX::Payload; 'MOX::Payload' }

# The bootstrap's own modules: from their records (the module hook may not
# be in place yet), else from @INC.
sub load_own_module {
    my ($file) = @_;
    local @INC = (\&module_hook, grep { !(ref && $_ == \&module_hook) } @INC);
    require $file;
}

# A record's content as the module hook's answer: the source itself (an
# in-memory handle would need an extension).
sub record_source { my ($entry) = @_; my $text = record_bytes($entry); return \$text }

# Where an executable's own image ends (MOX::Elf's rule: the host's, or
# without one the module from the interpreter's directories); bytes behind
# it are a payload. The file size when it is no executable.
sub elf_image_end {
    my $end = defined &Internals::MOX::IMAGE_END ? Internals::MOX::IMAGE_END(fileno $fh)
        : do { require MOX::Elf; MOX::Elf::image_end(read_at(0, 64)) };
    return defined $end ? $end : -s $fh;
}

# The value that a patch slot of this script sets for $key (MOX::Payload's
# rule: the host's, or without one the module's).
sub slot_value {
    my ($slot, $key) = @_;
    return Internals::MOX::SLOT_VALUE($slot, $key) if defined &Internals::MOX::SLOT_VALUE;
    return payload_format()->can('slot_value')->($slot, $key);
}

sub require_all_records {
    require Carp::Heavy;
    require Exporter::Heavy;
    require IO::File;
    while (%require_list) {
        my ($name) = sort keys %require_list;
        require $name unless $INC{$name} || $name =~ /BSDPAN/;
        delete $require_list{$name};
    }
}

# ---- start-up

# The tool (no archive, or "--mox-options") with options or PERL5OPT to
# honour; without them it needs no module of its own (a bare loader names
# its usage).
sub tool_has_work {
    my $options = @ARGV && $ARGV[0] =~ /\A-/;    # "--mox-options" among them
    return defined $start_pos ? $options && $ARGV[0] eq '--mox-options' : $options || defined $ENV{PERL5OPT};
}

# The tool's usage (here, not in its module: a bare loader without any
# module names it).
sub usage_text {
    return "Usage: $0 [ -Alib.mox ] [ -Idir ] [ -Mmodule ] [ src.mox ] [ program.pl ]\n"
      . "       $0 [ -B|-b ] [-Ooutfile] src.mox\n"
      . "       $0 [ -q ] [ -Llogfile ] -p|-i|-u|-s|-v [ distribution ... ]\n"
      . "       $0 --help | --version\n";
}

# Without an archive the program is the first argument.
sub tool_program {
    die usage_text() unless @ARGV;
    $progname = $0 = $ENV{MOX_PROGNAME} = shift @ARGV;
}

# A setting's value decoded (MOX::Program::on): the host's rule, else MOX's.
sub on { defined &Internals::MOX::SETTING ? &Internals::MOX::SETTING : do { mox_program(); MOX::Program::on(@_) } }

# MOX::Program from the records (or @INC) without the module hook in place.
sub mox_program { load_own_module('MOX/Program.pm') unless defined &MOX::Program::decode_settings }

sub given { my ($v) = @_; defined $v && $v ne '' && $v ne '0' }

# A protocol variable: from %ENV until MOX keeps them out of the program's.
sub protocol_var { my ($name) = @_; defined &MOX::Program::protocol ? MOX::Program::protocol($name) : $ENV{$name} }

sub first_line { my ($v) = @_; $v =~ /\A([^\n]*)/; $1 }

sub outs {
    return if $quiet;
    my $text = join(' ', @_) . "\n";
    if ($logfh) { print $logfh $text } else { print $text }
}

sub restore_arguments {
    if (given($ENV{MOX_ARGV_0})) {
        my $argc = $ENV{MOX_ARGC} || 0;
        @ARGV = map { $ENV{"MOX_ARGV_$_"} } 1 .. $argc - 1;
        # PERL_UNICODE's "A" decodes the arguments, as perl's own would be.
        if (${^UNICODE} & 32) { utf8::decode($_) for @ARGV }
        # The host set $0 from it already (an assignment would rewrite the
        # process's title).
        $0 = $ENV{MOX_ARGV_0} unless defined &Internals::MOX::BOOT;
    } else {
        delete $ENV{$_} for grep { /^MOX_ARGV_/ } keys %ENV;
    }
}

# A line break in a path would make the first line name another file.
sub refuse_line_breaks {
    for my $name (qw(MOX_PROGNAME MOX_TEMP)) {
        die "Refusing to start: $name contains a line break\n" if defined $ENV{$name} && $ENV{$name} =~ /\n/;
    }
}

# The packed file to read: the host's rule, else (plain perl) MOX's.
sub set_progname {
    return $progname = Internals::MOX::PROGRAM_PATH() if defined &Internals::MOX::PROGRAM_PATH;
    require MOX;
    $progname = MOX::set_progname();
}

# Without a launcher (the bootstrap run by plain perl) MOX chooses the
# private directory as the launcher would.
sub set_mox_temp {
    unless (given($ENV{MOX_TEMP})) {
        require MOX;
        MOX::set_mox_temp();
    }
    $mox_temp = first_line($ENV{MOX_TEMP}) if given($ENV{MOX_TEMP});
}

# A file in the private directory named by content: (path to write, path),
# or (undef, path) when a readable copy of the record's size is there
# already. New files are written under a temporary name and renamed into
# place (write_record).
sub _tempfile {
    my ($ext, $crc, $size) = @_;
    return private_file(copy_path($crc, $ext), $size);
}

sub copy_path { my ($crc, $ext) = @_; "$mox_temp/" . (defined $crc ? $crc : '') . $ext }

# A readable copy of the size wanted is there already (one emptied or cut
# short is written again).
sub copy_is_there { my ($path, $size) = @_; -r $path && (-s _ || 0) == $size }

# The same for a file of the private directory under a name of its own. A
# copy of another size (emptied, cut short) is written again.
sub private_file {
    my ($path, $size) = @_;
    if (on(protocol_var('MOX_CLEAN'), 'MOX_CLEAN')) {
        unlink $path;
        push @tmpfile, $path;
    } elsif (copy_is_there($path, $size)) {
        return (undef, $path);
    }
    return ($path, $path);
}

# Up to $len bytes at an offset of the running file, read unbuffered (the
# records are read by position); undef when nothing could be read.
sub read_at {
    my ($at, $len) = @_;
    sysseek($fh, $at, 0) or return undef;
    my $buf = '';
    while (length $buf < $len) {
        my $n = sysread($fh, $buf, $len - length $buf, length $buf);
        last unless $n;
    }
    return length $buf ? $buf : undef;
}

# The running file stays open for the records and the archive: on a high
# descriptor (F_DUPFD, 0 here, from 64 on), so that the program's first
# open gets 3 as under plain perl. Where none is free it stays where it is
# (always on Windows, which has no such call).
sub move_above_program_descriptors {
    return if $^O eq "MSWin32";
    my $high = fcntl($fh, 0, 64) or return;
    open my $moved, '<&=', $high or return;
    binmode $moved;
    close $fh;
    $fh = $moved;
}

# Reads the payload behind the loader part: records, then the archive marker.
sub read_payload {
    open $fh, '<', $progname or return;
    binmode $fh;
    move_above_program_descriptors();
    my $size = -s $fh;
    my ($from, $end) = defined &Internals::MOX::PAYLOAD ? Internals::MOX::PAYLOAD(fileno $fh)
        : payload_format()->can('locate')->($size >= 12 ? read_at($size - 12, 12) : undef, $size);
    unless (defined $end) {
        die "$progname is damaged: its payload is incomplete\n" if $size >= 12 && $size > elf_image_end();
        return;
    }
    return unless defined $from;
    $data_pos = $from;
    my ($pos, @records) = defined &Internals::MOX::RECORDS ? Internals::MOX::RECORDS(fileno $fh, $from, $end)
        : payload_format()->can('records')->(\&read_at, $from, $end);
    push @native_records, add_record(splice @records, 0, 6) while @records;
    my $marker = read_at($pos, 4);
    $start_pos = $pos if defined $marker && $marker eq "PK\003\004";
}

# Enters a record: a module in the module hook's table (its contents are
# read when it is first required); a native library or shared library is
# returned, its copy to be written where it is missing once the module
# directories are known (writing may need a module).
sub add_record {
    my ($name, $crc, $entry_at, $stored, $len, $deflated) = @_;
    my $fullname = defined $crc ? "$crc/$name" : $name;
    outs(qq{Unpacking file "$fullname"...}) unless $quiet;
    # Base name and extension of the last component, found by position:
    # a damaged record can make the name long, and a backtracking pattern
    # search on it can take seconds.
    my $leaf = substr($name, rindex($name, '/') + 1);
    my $dot = rindex($leaf, '.');
    my $ext = $dot >= 0 ? substr($leaf, $dot) : '';
    my $entry = { at => $entry_at, stored => $stored, len => $len, deflated => $deflated, crc => $crc, name => $name,
                  fullname => $fullname, leaf => $leaf, ext => $ext };
    my $kind = defined &Internals::MOX::RECORD_KIND ? Internals::MOX::RECORD_KIND($name)
        : payload_format()->can('record_kind')->($name);
    $entry->{shlib} = $kind eq 'shlib';
    return $entry if $entry->{native} = $kind ne 'module';
    $require_list{$name} = $MOX::Heavy::ModuleCache{$name} = $entry;
    push @{ $names_by_leaf{$leaf} }, $name;
    return;
}

# A native or shared-library record's copy, written when it is new; a
# damaged one would be loaded as machine code.
sub copy_native_record {
    my ($entry) = @_;
    my ($name, $len) = @$entry{qw(name len)};
    if ($entry->{shlib}) {
        my ($out, $path) = private_file("$ENV{MOX_TEMP}/$entry->{leaf}", $len);
        boot_part('Writing', 'write_record')->($out, $entry, 0755) if $out;
        outs("SHLIB: $path\n");
        return;
    }
    my $path = copy_path($entry->{crc}, $entry->{ext});
    $MOX::Heavy::FullCache{$name} = $path;
    $MOX::Heavy::FullCache{$path} = $name;
    # A native library's copy is written when it is first loaded (most
    # programs load few of those they carry); other files at once. One that
    # fails to load is checked against its record (MOX::Heavy::_mended).
    if (is_native_library($entry)) {
        $MOX::Heavy::RecordCopies{$path} = $entry;
        $MOX::Heavy::WriteCopy = \&write_record_copy;
    }
    if (is_native_library($entry) && (on(protocol_var('MOX_CLEAN'), 'MOX_CLEAN') || !copy_is_there($path, $len))) {
        $MOX::Heavy::PendingCopy{$path} = $entry;
        return;
    }
    write_record_copy($entry);
}

sub write_record_copy {
    my ($entry) = @_;
    my ($out) = _tempfile($entry->{ext}, $entry->{crc}, $entry->{len});
    boot_part('Writing', 'write_record')->($out, $entry, 0755) if $out;
}

# A record of the host's kind of native library (without a host, none is
# taken for one: every copy is written at once).
sub is_native_library {
    my ($entry) = @_;
    $dlext = { Internals::MOX::CONFIG() }->{dlext} if !defined $dlext && defined &Internals::MOX::CONFIG;
    return defined $dlext && $entry->{ext} eq ".$dlext";
}

# Whether the copy at $path holds the record's content by its CRC (a copy
# of the right size with other content, where a disk lost a written file's
# blocks, is written again).
sub copy_holds {
    my ($path, $entry) = @_;
    return 1 unless defined $entry->{crc};
    open my $in, '<:raw', $path or return 0;
    local $/;
    my $content = <$in>;
    my $crc = defined &Internals::MOX::CRC32 ? \&Internals::MOX::CRC32 : payload_format()->can('crc32');
    return defined $content && $crc->($content) eq $entry->{crc};
}

sub record_bytes {
    my ($entry) = @_;
    return $entry->{buf} if defined $entry->{buf};
    my $buf = $entry->{stored} ? read_at($entry->{at}, $entry->{stored}) : '';
    die "$progname: cannot read its records: $!\n" unless defined $buf && length $buf == $entry->{stored};
    # Checked as it is read: a damaged module would compile to another
    # program, a stream may still inflate to its length, and a native copy
    # would be loaded as machine code.
    my ($inflate, $crc) = defined &Internals::MOX::INFLATE ? (\&Internals::MOX::INFLATE, \&Internals::MOX::CRC32)
        : map { payload_format()->can($_) } qw(inflate crc32);
    $buf = $inflate->($buf, $entry->{len}) if $entry->{deflated};
    die qq{Damaged record "$entry->{fullname}" in $progname\n}
        unless defined $buf && (!defined $entry->{crc} || $crc->($buf) eq $entry->{crc});
    return $entry->{buf} = $buf;
}

sub module_hook {
    my ($self, $file) = @_;
    return if ref $file || !length $file;
    # Pod::Usage loaded while the program runs documents the program too.
    return do { require MOX::Usage; MOX::Usage::load_for_program() } if $MOX::Program::UsageOnLoad && $file eq 'Pod/Usage.pm';
    # Most requests match no record at all: that is looked at first.
    my $same_leaf = $names_by_leaf{ substr($file, rindex($file, '/') + 1) } or return;
    my $name = defined &Internals::MOX::RECORD_FOR ? Internals::MOX::RECORD_FOR($file, \%require_list, $same_leaf)
        : payload_format()->can('record_serving')->($file, \%require_list, $same_leaf);
    return unless defined $name;
    my $entry = delete $require_list{$name};
    $INC{$file} = "/loader/$entry/$file";
    # The bootstrap's own modules and the one it writes files with are read
    # from memory: writing a copy needs them.
    return record_source($entry) if index($file, 'MOX/Boot/') == 0 || $file eq 'MOX/NewFile.pm';
    return boot_part('Writing', 'anonymous_copy')->($entry) if on(protocol_var('MOX_CLEAN'), 'MOX_CLEAN');
    my ($out, $path) = _tempfile('.pm', $entry->{crc}, $entry->{len});
    $out = $path if !$out && !copy_holds($path, $entry);
    boot_part('Writing', 'write_record')->($out, $entry) if $out;
    open my $in, '<', $path or die "$progname: cannot read $path: $!\n";
    binmode $in;
    return $in;
}

# The loads start-up needs, and every record when the packed file's
# META.yml said "eager: 1" (records are otherwise compiled when first
# required, through the module hook at the head of @INC).
sub load_records {
    local $SIG{__WARN__} = sub { };
    # Without a payload the forced loads come from the interpreter's own
    # directories, where they may be missing: the tool still starts (its
    # usage text, -I).
    unless (defined $data_pos) {
        eval { forced_loads(); 1 };
        return;
    }
    forced_loads();
    my $eager = slot_value('__ENV_MOX_EAGER__               ', 'EAGER');
    require_all_records() if defined $eager && on($eager, "the packed file's MOX_EAGER");
}

# Programs started see the interpreter's own variables again; the tool,
# which runs scripts as perl does, honours them. An application packed with
# all its modules (-B) takes none from the machine's library directories.
sub restore_interpreter_environment {
    my %saved = restore_saved_variables();
    if (defined $start_pos) {
        return unless $MOX::Heavy::ModuleCache{'strict.pm'};
        # Without a host, deflated records need the compression library of
        # the interpreter's directories, which the program does not see.
        payload_format()->can('zlib')->() unless defined &Internals::MOX::INFLATE;
        @INC = grep { ref } @INC;
        return;
    }
    my $lib = defined $saved{PERL5LIB} ? $saved{PERL5LIB} : $saved{PERLLIB};
    unshift @INC, grep { length } split /\Q${\ path_sep()}\E/, $lib if defined $lib;
    push @INC, '.' if defined $saved{PERL_USE_UNSAFE_INC} && $saved{PERL_USE_UNSAFE_INC} eq '1';    # as perl reads it
}

# The separator of a list of directories (PERL5LIB, PATH): the host's,
# which costs no module load, else this system's.
sub path_sep {
    my %fact = defined &Internals::MOX::CONFIG ? Internals::MOX::CONFIG() : ();
    return defined $fact{path_sep} ? $fact{path_sep} : $^O eq 'MSWin32' ? ';' : ':';
}

# What start-up itself needs; XSLoader, DynaLoader and MOX::Heavy wait
# until a module needs them.
sub forced_loads {
    $MOX::Heavy::RecordHook = \&module_hook;
    # A payload's DynaLoader that hooks itself when loaded leaves MOX::Heavy
    # to the first native library.
    my $dynaloader = $MOX::Heavy::ModuleCache{'DynaLoader.pm'};
    $MOX::Heavy::hooks_itself = $dynaloader && index(record_bytes($dynaloader), 'MOX::Heavy::init_dynaloader') >= 0;
    return if $MOX::Heavy::hooks_itself;
    require MOX::Heavy;
    MOX::Heavy::init_dynaloader();
}

# The archive's finders and the program's children know the packed file
# by MOX_PROGNAME, with a directory part.
sub publish_progname {
    $progname = $ENV{MOX_PROGNAME} unless length $progname;
    $progname = "./$progname" if index($progname, '/') < 0;
    $ENV{MOX_PROGNAME} = $progname;
}

sub open_archive {
    publish_progname();
    require MOX;
    # Read with the small reader; Archive::Zip answers only what it cannot.
    require MOX::Zip;
    open my $handle, '<&=', fileno($fh) or die "$!: $@";
    my $zip = MOX::Zip->read($handle) or die "$!: $@";
    push @MOX::LibCache, $zip;
    $MOX::LibCache{$progname} = $zip;
    $quiet = !on($ENV{MOX_DEBUG}, 'MOX_DEBUG');
    outs(qq{\$ENV{MOX_TEMP} = "$ENV{MOX_TEMP}"});
    return unless given($ENV{MOX_TEMP});
    my ($ver, $arch) = map { MOX::Program::fact($_) } qw(version archname);
    my @shlib;
    for my $member ($zip->membersMatching(qr{^/?shlib/})) {
        my $name = $member->fileName;
        my ($leaf) = $name =~ m{^/?shlib/(?:\Q$ver\E/)?(?:\Q$arch\E/)?([^/]+)\z} or next;
        $MOX::Program::CarriesPrograms = 1 if $leaf !~ /\.so(?:\.|\z)/;
        outs(qq{Extracting "$name" to "$ENV{MOX_TEMP}/$leaf"});
        push @shlib, [$member, $leaf];
    }
    # As native libraries are: written once (a copy may be mapped or
    # running in another process), under a temporary name.
    return unless @shlib;
    require MOX::Heavy;
    MOX::Heavy::extract_named($zip, @shlib);
}

sub start {
    # The host's start-up resets the protocol variables and leaves
    # MOX_INITIALIZED at 1, which the bootstrap takes to 2.
    if (defined &Internals::MOX::BOOT) {
        Internals::MOX::BOOT();
        $ENV{MOX_INITIALIZED} = 2;
    } else {
        boot_part('Plain', 'init_env_without_host')->(slot_value('__ENV_MOX_CLEAN__               ', 'CLEAN'));
    }
    restore_arguments();
    $quiet = !on($ENV{MOX_DEBUG}, 'MOX_DEBUG');
    refuse_line_breaks();
    set_progname();
    set_mox_temp();
    refuse_line_breaks();
    { local $SIG{__WARN__} = sub { }; read_payload(); }
    restore_interpreter_environment();
    # The hooks as objects that a program's rewriting of @INC leaves alone
    # (see Internals::MOX::HOOK_OBJECTS).
    Internals::MOX::HOOK_OBJECTS(\&module_hook, \&MOX::find_mox) if defined &Internals::MOX::HOOK_OBJECTS;
    unshift @INC, \&module_hook;
    copy_native_record($_) for splice @native_records;
    load_records();
    $quiet = 0;
    boot_part('Tool', 'tool_options')->() if tool_has_work();
    open_archive() if defined $start_pos;
    tool_program() unless $MOX::LibCache{$progname};
    # Started through the link that names it as its own interpreter ($^X),
    # as the launcher found.
    $MOX::AsPerl = on(protocol_var('MOX_AS_PERL'), 'MOX_AS_PERL');
    package main;
    require MOX;
    unshift @INC, \&MOX::find_mox;
    {
        local $MOX::StartUp = 1;
        MOX->import(@mox_args);
    }
    die "Can't open perl script \"$progname\": No such file or directory\n" unless -e $progname;
    # "do" searches @INC for a relative path unless it starts with "./" or
    # "../", and "." is not on it (on Windows "\" separates too, and a path
    # may start with a drive).
    my $anchored = $^O eq 'MSWin32' ? qr{\A(?:[A-Za-z]:)?[\\/]|\A\.\.?[\\/]} : qr{\A(?:/|\.\.?/)};
    my $script = $progname =~ $anchored ? $progname : "./$progname";
    my $ok = do $script;
    die $@ if $@;
}

# The program that MOX hands over is compiled as the rest of this main
# program: a source filter puts its text in place of the "__END__" line that
# follows this block.
sub hand_over {
    undef $::__ERROR;
    # Without the host's filter or the filter module (a payload that does
    # not carry it) the program runs as a file.
    return boot_part('Plain', 'run_program_as_file')->()
        unless defined &Internals::MOX::HAND_OVER || eval { require Filter::Util::Call; 1 };
    # Records first, then the archive's tree and the archive.
    @INC = (\&module_hook, grep { !(ref && $_ == \&module_hook) } @INC);
    my $text = MOX::Program::hand_over_text($MOX::Program::HandOver);
    return Internals::MOX::HAND_OVER($text) if defined &Internals::MOX::HAND_OVER;
    boot_part('Plain', 'hand_over_by_filter_module')->($text);
}

BEGIN {
    unless (eval { start(); 1 }) {
        $::__ERROR = $@;
        hand_over() if ref $::__ERROR && $MOX::Program::HandOver && $::__ERROR == $MOX::Program::HandOver;
    }
}
die $::__ERROR if $::__ERROR;
}
__END__
