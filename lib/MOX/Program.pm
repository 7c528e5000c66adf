package MOX;
# The packaged program's side of the runtime: the build's facts, the stages'
# own variables, and the hand-over of the program, which the bootstrap
# compiles as the rest of its main program. The host's native start-up
# does this part itself for most programs, and compiles it for the others
# (switches on the "#!" line, a data line) or when a caller needs it. No
# pragma: loading one costs every start more than this module.

our ($progname, $mox_temp, $HandOver, $CarriesPrograms);
our $UsageOnLoad;    # whether the records' finder points Pod::Usage at the program when it is loaded
our $AUTOLOAD;
sub find_mox;

# The rest of MOX is compiled when one of its routines is first called:
# MOX.pm (which hands the seldom needed ones to MOX::Archives). The
# bootstrap puts an AUTOLOAD in place that compiles this module and comes
# here.
*AUTOLOAD = \&load_rest unless defined &AUTOLOAD;
sub load_rest {
    return if $AUTOLOAD =~ /::DESTROY\z/;
    my $name = $AUTOLOAD;
    require MOX unless defined &$name;
    goto &$name if defined &$name;
    die "Undefined subroutine &$name called\n";
}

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
# caller did to @INC meanwhile (the rests of MOX and MOX::Heavy).
# The archive finder is left out: it may be what is being compiled.
sub require_from_records {
    my ($file) = @_;
    local @INC = (grep({ defined } $MOX::Heavy::RecordHook), grep { !(ref && $_ == \&find_mox) } @INC);
    require $file;
}

# A setting (MOX_CLEAN, MOX_DEBUG ...) is a decimal number: on when it is
# not zero; off when it is zero, empty or unset. Spaces behind it (a patch
# slot's padding) are ignored; any other value is refused, naming the
# variable. The host's rule where there is one.
sub on {
    my ($value, $name) = @_;
    goto &Internals::MOX::SETTING if defined &Internals::MOX::SETTING;
    return !!0 unless defined $value;
    (my $number = $value) =~ s/ +\z//;
    die qq{$name is "$value", which is not a setting: use 1 (on) or 0 (off)\n} if $number =~ /[^0-9]/;
    return $number =~ /[1-9]/ ? !!1 : !!0;
}

# A variable that holds a text (a path, a name) is given when it is set,
# not empty and not "0".
sub given { my ($v) = @_; defined $v && $v ne '' && $v ne '0' }

# The user's overrides and the packing's patch slot (the value it sets,
# padding included; undef for none) decoded as the launcher decodes them:
# the mode (cache, clean, or preset: the user's own directory) and the
# values of MOX_TEMP, MOX_CLEAN and MOX_DEBUG (undef: absent). Dies when a
# setting's value is unknown.
sub decode_settings {
    my ($slot_value) = @_;
    my ($mode, $dir, $clean, $from) = ('cache', undef, undef, 'MOX_GLOBAL_CLEAN');
    my $debug = $ENV{MOX_GLOBAL_DEBUG};
    if (given($ENV{MOX_GLOBAL_TEMP})) {
        ($mode, $dir) = ('preset', $ENV{MOX_GLOBAL_TEMP});
    } elsif (exists $ENV{MOX_GLOBAL_CLEAN}) {
        $clean = $ENV{MOX_GLOBAL_CLEAN};
    } elsif (defined $slot_value) {
        ($clean, $from) = ($slot_value, "the packed file's MOX_CLEAN");
    }
    on($debug, 'MOX_GLOBAL_DEBUG');
    $mode = 'clean' if on($clean, $from);
    return ($mode, $dir, $clean, $debug);
}

# The stages' own variables (MOX_TEMP, MOX_CLEAN, MOX_ARGV_n ...): in %ENV
# during start-up; when the program starts they move here, so that it and
# its children see the caller's environment (and the private directory in
# front of PATH, so that carried programs are found).
our (%Protocol, $protocol_kept);
sub protocol { my ($name) = @_; $protocol_kept ? $Protocol{$name} : $ENV{$name} }

my @library_path_variables = qw(LD_LIBRARY_PATH DYLD_LIBRARY_PATH LIBPATH LIBRARY_PATH);
sub _keep_protocol_variables {
    return if $protocol_kept++;
    my $protocol = qr/\AMOX_(?:INITIALIZED|SPAWNED|TEMP|CLEAN|DEBUG|CACHE|PROGNAME|ARGC|ARGV_\d+|0|SAVED_\w+|RELEASE_FD|AS_PERL)\z/;
    for my $name (grep { /$protocol/ } keys %ENV) {
        $Protocol{$name} = delete $ENV{$name};
    }
    return unless defined $mox_temp;
    my $sep = fact('path_sep');
    # A caller without PATH: children are looked for where perl's would be,
    # in the system's default directories, after the private directory.
    my $search = fact('default_search_path') // '/bin:/usr/bin';
    $ENV{PATH} .= $sep . $search if length $search && ($ENV{PATH} // '') eq $mox_temp;
    # A carried program may need the libraries carried beside it.
    return if $CarriesPrograms;
    for my $name (grep { defined $ENV{$_} } @library_path_variables) {
        if ($ENV{$name} eq $mox_temp) { delete $ENV{$name} }
        else { $ENV{$name} =~ s/\A\Q$mox_temp$sep\E// }
    }
}

# The program to hand over: a member's name, the path of its copy, its
# text. Its "#!" line's switches are honoured, except the taint switches,
# which perl refuses when it was not started with them.
sub program_to_hand_over {
    my ($name, $path, $content, $member) = @_;
    # Most programs' "#!" lines carry no switch: then MOX::Switches stays
    # unloaded.
    my $switches = [];
    if ($content =~ /\A(?:\xEF\xBB\xBF)?(#![^\n]*perl\S*[ \t]+-[^\n]*)/) {
        require MOX::Switches;
        $switches = MOX::Switches::of_line($1);
        die qq{"-$_->[0]" is on the #! line of $name: a packed program cannot honour it\n}
            for grep { $_->[0] =~ /\A[Tt]\z/ } @$switches;
    }
    if ($protocol_kept) { $Protocol{MOX_0} = $path } else { $ENV{MOX_0} = $path }
    return { member => $member, name => $name, path => $path, content => $content, switches => $switches };
}

# The main program text of a handed-over member: up to its __END__ or
# __DATA__ line, then the opening of its DATA handle on the rest. The
# host's, where one runs, for a program without switches, data line or
# prelude; this writes those, and any without a host.
sub hand_over_text {
    my ($program) = @_;
    if (defined &Internals::MOX::HAND_OVER_TEXT) {
        my $text = Internals::MOX::HAND_OVER_TEXT($program);
        return $text if defined $text;
    }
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
    # A byte-order mark goes as perl takes it: UTF-8's is skipped, UTF-16
    # text is read as UTF-8 source.
    $code =~ s/\A\xEF\xBB\xBF//;
    my $utf16 = $code =~ /\A(?:\xFE\xFF|\xFF\xFE)/ && ($code = _utf8_of_utf16($code));
    # At line 1 of the main program the interpreter would act on a "#!"
    # line's switches itself, too late for some: they are applied here.
    $code =~ s/\A#![^\n]*//;
    my @switches = @{ $program->{switches} };
    my $text = "package main; BEGIN { MOX::program_compiles() } MOX::program_starts();\n"
             . ($utf16 ? "BEGIN { \$^H |= 0x00800000 }\n" : '')    # the hint "use utf8" sets
             . (@switches ? MOX::Switches::prologue(\@switches) : '') . ($program->{prelude} || '')
             . line_directive($program->{file} = _file_of_program($program)) . $code;
    MOX::Switches::apply(\@switches) if @switches;
    return $text;
}

# A directive that names $file for the text after it, from line 1. The
# interpreter reads a quoted name up to the next quote and a bare one up to
# white space: a name with a quote but no white space goes bare; in one it
# cannot read either way, line breaks and quotes are shown as "?".
sub line_directive {
    my ($file) = @_;
    return "#line 1 $file\n" if $file =~ /"/ && $file !~ /\s/;
    return qq{#line 1 "} . ($file =~ tr/"\n/??/r) . qq{"\n};
}

# UTF-16 text after its byte-order mark, as UTF-8 bytes.
sub _utf8_of_utf16 {
    my ($bytes) = @_;
    my $little = substr($bytes, 0, 2, '') eq "\xFF\xFE";
    my @units = unpack $little ? 'v*' : 'n*', $bytes;
    my $text = '';
    while (@units) {
        my $unit = shift @units;
        $unit = 0x10000 + (($unit - 0xD800) << 10) + (shift(@units) - 0xDC00)
            if $unit >= 0xD800 && $unit < 0xDC00 && @units && $units[0] >= 0xDC00 && $units[0] < 0xE000;
        $text .= chr $unit;
    }
    utf8::encode($text);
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

# The package and hints where the program's text ends, where no host's
# reader tells them (see MOX::Boot::Plain). Where it has a data line, the
# DATA handle its token makes counts as used, as the token makes it (a glob
# assigned to itself is one mentioned twice).
sub data_begins {
    @{$HandOver}{qw(data_package hints)} = @_;
    return unless defined $HandOver->{data_at};
    my $name = ($HandOver->{data_main} ? 'main' : $_[0]) . '::DATA';
    *{$name} = *{$name};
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
        require MOX::NewFile;
        MOX::NewFile::write_new_link($progname, $perl) or return;
    }
    $^X = $perl;
    $ENV{PATH} = defined $ENV{PATH} && length $ENV{PATH} ? "$ENV{PATH}:$bin" : $bin;
}

# Before the program is compiled (its BEGIN blocks): its environment, and no
# error of the start-up left. A host does this itself (as for the programs
# its native start-up hands over); this is the way without one.
sub program_compiles {
    goto &Internals::MOX::PROGRAM_COMPILES if defined &Internals::MOX::PROGRAM_COMPILES;
    _keep_protocol_variables();
    _offer_interpreter();
    delete $INC{main};    # the entry script's, run as a file
    ($!, $?) = (0, 0);
}

# The first statement of a handed-over program: its DATA handle, its
# documentation for Pod::Usage, and the error variables as plain perl
# leaves them. A host does this itself for a program without data.
sub program_starts {
    goto &Internals::MOX::PROGRAM_STARTS if !defined $HandOver->{data_at} && defined &Internals::MOX::PROGRAM_STARTS;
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

# The handed-over program's DATA handle: its copy from the data on, decoded
# as UTF-8 when the program was compiled under "use utf8".
sub _open_data {
    my $program = $HandOver;
    my $package = $program->{data_main} ? 'main' : $program->{data_package};
    my $data = $program->{data_glob} || \*{"${package}::DATA"};
    open $data, '<', $program->{path} or die "$program->{path}: $!\n";
    binmode $data, $program->{hints} & 0x00800000 ? ':utf8' : ':raw';
    seek $data, $program->{data_at}, 0;
}

1;
