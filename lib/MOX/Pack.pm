package MOX::Pack;
# The packer's front end: collects what the scripts need, writes the
# application archive and, unless only the archive is asked for, packs it
# into an executable with the mox tool.
use strict;
use warnings;
use Getopt::Long qw(GetOptionsFromArray);
use File::Basename qw(basename dirname);
use File::Temp qw(tempdir);
use Archive::Zip qw(:ERROR_CODES :CONSTANTS);
use MOX::Collect;
use MOX::Pack::Report;
use MOX::Version;

my %usage = (
    'mox-pack' => "usage: mox-pack -o OUT [options] script.pl [more scripts] [-- ARGS for -x]\n",
    'mox-archive' => "usage: mox-archive -o app.mox [options] script.pl [more scripts] [-- ARGS for -x]\n",
);

# The options: long name, short letter, Getopt type, argument shown, help
# text, and whether the value is a path (a configuration file's relative
# paths are taken from its directory).
my @options = (
    ['output',         'o', '=s',  'OUT',         'the file to write', 'path'],
    ['module',         'M', '=s@', 'MODULE',      'add a module, with its dependencies'],
    ['exclude',        'X', '=s@', 'MODULE',      "leave a module out ('Foo::*': the namespace below Foo; a distribution's name, as -v shows it: not taken whole)"],
    ['add-data',       'a', '=s@', 'FILE[=NAME]', 'add a data file (or directory) under lib/, or under NAME', 'path'],
    ['shared-library', 'l', '=s@', 'LIB',         'add a shared library under its soname, with its needs', 'path'],
    ['program',        's', '=s@', 'FILE',        'add a program under shlib/ (found on PATH at run time)', 'path'],
    ['include',        'I', '=s@', 'DIR',         'a module directory (the scripts\' own "use lib" counts too)', 'path'],
    ['entry',          'e', '=s',  'FILE',        'the entry script (script/main.pl); one script gets its own', 'path'],
    ['meta',           'm', '=s',  'META.yml',    "the archive's META.yml", 'path'],
    ['execute',        'x', ':i',  '[SECONDS]',   'run the first script once (with the ARGS after --) and collect what it loaded; with SECONDS, stop it after that long (a server)'],
    ['tests',          undef, '=s', 'DIR',        "run the program's test files below DIR with prove and collect what they load", 'path'],
    ['strict',         undef, '',  undef,         'fail, writing nothing, where loads stay unresolved'],
    ['clean',          undef, '',  undef,         'packed program unpacks into a fresh directory every run'],
    ['portable',       undef, '',  undef,         'pack with the portable runtime (tools/build-portable.sh): runs on older Linux systems'],
    ['windows',        undef, '',  undef,         'pack a Windows program with the Windows build (tools/build-windows.sh), whose interpreter has the core native extensions only'],
    ['config',         undef, '=s', 'FILE',       'read options from FILE, one a line, before the command line\'s'],
    ['dry-run',        'n', '',    undef,         'list what would be collected and why; write nothing'],
    ['quiet',          'q', '',    undef,         'print errors only (warnings still go to OUT.warnings)'],
    ['verbose',        'v', '',    undef,         'say what was collected and why'],
    ['version',        undef, '',  undef,         'print the version'],
    ['help',           'h', '',    undef,         'this text'],
);
my %option = map { my $o = $_; (map { defined $_ ? ($_ => $o) : () } $o->[0], $o->[1]) } @options;

sub options_text {
    my $text = '';
    for my $o (@options) {
        my ($long, $short, $type, $arg, $help) = @$o;
        my $names = (defined $short ? "-$short, " : '    ') . "--$long" . (defined $arg ? " $arg" : '');
        $text .= sprintf "  %-30s %s\n", $names, $help;
    }
    return $text;
}

sub main {
    my ($tool, @argv) = @_;
    my $prog = basename($tool);
    my $result = eval { run($prog, @argv) };
    return $result if defined $result;
    my $error = $@;
    $error =~ s/\s+\z//;
    print STDERR "$prog: $error\n";
    return 2;
}

# The command line's options and scripts, a configuration file's first.
sub parse_options {
    my ($prog, @argv) = @_;
    @argv = with_configuration(@argv);
    my %o = map { ($_->[0] => $_->[2] =~ /@/ ? [] : undef) } @options;
    Getopt::Long::Configure(qw(no_ignore_case no_auto_abbrev));
    GetOptionsFromArray(\@argv,
        map { my $o = $_; (join('|', grep { defined } @$o[0, 1]) . $o->[2] => ref $o{ $o->[0] } ? $o{ $o->[0] } : \$o{ $o->[0] }) }
            @options)
        or die $usage{$prog} . "Try '$prog --help'.\n";
    return (\%o, @argv);
}

# The arguments with each "--config FILE" replaced by the file's options,
# which go ahead of the command line's: a later option overrides one that
# takes a single value, and adds to one that takes several.
sub with_configuration {
    my @argv = @_;
    my (@configured, @given);
    while (@argv) {
        my $arg = shift @argv;
        if ($arg =~ /\A--config(?:=(.*))?\z/s) {
            my $file = defined $1 ? $1 : shift @argv;
            die "--config needs a file\n" unless defined $file && length $file;
            push @configured, configuration($file);
        } else {
            push @given, $arg;
        }
    }
    return (@configured, @given);
}

# A configuration file's arguments: on each line one option with its value
# after a space ("--module Foo::Bar", "-M Foo::Bar"), or a script; empty
# lines and lines starting with "#" are skipped. Relative paths are taken
# from the file's directory.
sub configuration {
    my ($file) = @_;
    -d $file and die "--config $file: is a directory\n";
    open my $in, '<', $file or die "--config $file: $!\n";
    my $dir = dirname($file);
    my @args;
    while (my $line = <$in>) {
        $line =~ s/\A\s+|\s+\z//g;
        next if $line eq '' || $line =~ /\A#/;
        my $where = "$file line $.";
        unless ($line =~ /\A-/) { push @args, in_directory($dir, $line); next }
        my ($name, $value) = $line =~ /\A--?([^\s=]+)(?:[\s=]\s*(.*))?\z/s;
        my $o = $option{$name};
        die "$where: unknown option $line\n" unless $o && $o->[0] ne 'config';
        push @args, "--$o->[0]";
        if ($o->[2] eq '') {
            die "$where: --$o->[0] takes no value\n" if defined $value;
            next;
        }
        next if $o->[2] =~ /\A:/ && !defined $value;    # an optional value
        die "$where: --$o->[0] needs a value\n" unless defined $value && length $value;
        $value = $o->[0] eq 'add-data' ? $value =~ s/\A([^=]*)/in_directory($dir, $1)/er : in_directory($dir, $value)
            if $o->[5];
        push @args, $value;
    }
    return @args;
}

sub in_directory { my ($dir, $path) = @_; $path =~ m{\A/} || $dir eq '.' ? $path : "$dir/$path" }

sub version_text {
    my ($prog) = @_;
    require Config;
    return sprintf "%s %s (perl %vd, %s)\n", $prog, $MOX::Version::VERSION, $^V, $Config::Config{archname};
}

# Named files: each must be a regular file.
sub check_files {
    for my $file (@_) {
        -d $file and die "$file: is a directory, not a file\n";
        -f $file or die "$file: no such file\n";
    }
}

sub run {
    my ($prog, @argv) = @_;
    my @exec_args;
    for my $i (0 .. $#argv) {
        next unless $argv[$i] eq '--';
        @exec_args = @argv[$i + 1 .. $#argv];
        splice @argv, $i;
        last;
    }
    my ($o, @scripts) = parse_options($prog, @argv);
    if ($o->{help}) { print $usage{$prog}, options_text(); return 0 }
    if ($o->{version}) { print version_text($prog); return 0 }
    die $usage{$prog} . "Try '$prog --help'.\n" unless @scripts && (defined $o->{output} || $o->{'dry-run'});
    check_files(@scripts, @{ $o->{program} }, @{ $o->{'shared-library'} }, grep { defined } @$o{qw(entry meta)});
    die "--portable and --windows: choose one\n" if $o->{portable} && $o->{windows};
    my $portable = $o->{portable} ? portable_runtime() : undef;
    my $windows = $o->{windows} ? do { require MOX::Pack::Windows; MOX::Pack::Windows::runtime() } : undef;
    my $report = MOX::Pack::Report->new($prog, $o);
    my ($c, $traced) = eval { collect($o, $report, $portable, \@exec_args, @scripts) };
    $report->done, die $@ unless $c;
    MOX::Pack::Windows::adapt($c, $windows->{tree}, $report) if $windows;
    report_collection($report, $c, $o, $portable ? $portable->{library} : $windows ? undef
        : MOX::Collect::Shlib::interpreter_library(), @$traced);
    report_failed_run($report, $traced->[0], $c->run_status) if defined $o->{execute};
    report_path_loads($report, $c, !defined $o->{entry} && @scripts == 1);
    warn_about_files_beside($report, $c, $_, @{ $o->{'add-data'} }) for @scripts;
    return dry_run($report, $c, $o) if $o->{'dry-run'};
    my @unsure = unsure(defined $o->{execute} ? [] : $c->unresolved, $c->cut_namespaces, $c->unfound_paths);
    if ($o->{strict} && @unsure) {
        $report->done;
        $report->show_warnings;
        die "--strict: " . join('; ', @unsure) . "; nothing written\n";
    }
    my $out = $o->{output};
    my $tool = $prog eq 'mox-archive' ? undef : $portable ? [$portable->{tool}] : $windows ? $windows->{command}
        : [mox_tool()];
    # An output that is one of the inputs is refused before anything is written.
    require MOX::Tool;
    MOX::Tool::refuse_output_among_inputs($out, @scripts, grep({ defined } @$o{qw(entry meta)}, $tool ? $tool->[-1] : ()),
        values %{ $c->members });
    $report->phase('writing the archive');
    my $archive = $prog eq 'mox-archive' ? $out : tempdir(CLEANUP => 1) . '/app.mox';
    my $ok = eval {
        write_archive($c, $archive, entry => $o->{entry}, meta => $o->{meta}, clean => $o->{clean}, scripts => $traced);
        $report->phase("packing $out");
        pack_archive($archive, $out, $tool, $windows ? $windows->{env} : {}) if defined $tool;
        1;
    };
    $report->done;
    die $@ unless $ok;
    report_largest($report, $c);
    $report->show_warnings;
    $report->write_warnings_file($out);
    print "$out: ", contents($c), ', ', -s $out, " bytes", (map { "; $_" } @unsure), "\n" unless $o->{quiet};
    return 0;
}

# What may be missing at run time, one phrase each: the loads by computed
# names left unresolved, the namespaces the bound cut, the files loaded by
# path that were not there to carry.
sub unsure {
    my ($unresolved, $cut, $unfound) = @_;
    my @said = map { "namespace $_->{namespace}: $_->{taken} of its $_->{found} modules taken (-M adds others)" } @$cut;
    push @said, @$unfound . " file" . (@$unfound == 1 ? '' : 's') . " loaded by path not carried (named above)" if @$unfound;
    unshift @said, @$unresolved . " load" . (@$unresolved == 1 ? '' : 's') . " by computed names unresolved"
        . " (-v lists them; -x runs the program and collects what it loads)" if @$unresolved;
    return @said;
}

# Collects what the scripts need; a -M module that is nowhere ends it.
# Returns the collector and the scripts as traced.
sub collect {
    my ($o, $report, $portable, $exec_args, @argv) = @_;
    my $parts = tempdir(CLEANUP => 1);
    my @scripts = map { perl_part($_, $parts) } @argv;
    my %switches = map { ($_ => trace_switches($_)) } @scripts;
    $report->phase('tracing what ' . join(', ', map { basename($_) } @argv) . ' loads');
    my $c = MOX::Collect::collect(scripts => \@scripts, modules => $o->{module}, exclude => $o->{exclude},
        inc => $o->{include}, data => $o->{'add-data'}, libs => $o->{'shared-library'}, programs => $o->{program},
        switches => \%switches, execute => defined $o->{execute} ? $exec_args : undef, seconds => $o->{execute},
        tests => $o->{tests}, log => $report->logger,
        portable_natives => $portable && "$portable->{perl}/lib");
    for my $module (@{ $o->{module} }) {
        $c->find_file(MOX::Collect::Scan::module_file($module))
            or die "-M $module: no such module in perl's module directories or those given with -I\n";
    }
    return ($c, \@scripts);
}

sub contents {
    my ($c) = @_;
    my $n = $c->counts;
    return sprintf '%d modules, %d native libraries, %d data files, %d shared libraries',
        @$n{qw(module native data shlib)};
}

# What the collection warns of: modules referenced but not installed, loads
# by computed names, encoding tables left out, a C library floor raised
# above the interpreter library's.
sub report_collection {
    my ($report, $c, $o, $interpreter, @scripts) = @_;
    report_missing($report, $c->missing, $o, @scripts);
    report_unresolved($report, $c->unresolved) unless defined $o->{execute};
    report_left_out($report, $c->left_out);
    warn_about_glibc_floor($report, $c, $interpreter);
}

# --dry-run: every member that would be written, its kind and why, on
# standard output; nothing is written.
sub dry_run {
    my ($report, $c, $o) = @_;
    $report->show_warnings;
    my ($kinds, $why) = ($c->kinds, $c->why);
    printf "%-8s %s (%s)\n", $kinds->{$_}, $_, $why->{$_} for sort keys %{ $c->members };
    print((defined $o->{output} ? $o->{output} : 'the output'), ' would hold ', contents($c), "; nothing written\n");
    return 0;
}

# Modules that a collected file names but that are not installed. Those the
# user's own code names (the scripts, the -I directories) are each a
# warning; those of collected modules are optional loads (the module worked
# without them while it was traced): one line, each with -v.
sub report_missing {
    my ($report, $missing, $o, @scripts) = @_;
    my (@own, @optional);
    for my $file (sort keys %$missing) {
        my $module = MOX::Collect::Scan::file_module($file) || $file;
        my ($user) = $missing->{$file} =~ /\Aused by (.+)\z/s;
        my $own = !defined $user || grep({ $_ eq $user } @scripts) || grep({ -f "$_/$user" } @{ $o->{include} });
        if (!$own) {
            push @optional, [$module, MOX::Collect::Scan::file_module($user) || $user];
        } else {
            push @own, "warning: $module is referenced ($missing->{$file}) but was not found";
        }
    }
    $report->warn($_) for @own;
    $report->warn_listed('optional, not installed: ' . join(', ', map { "$_->[0] (used by $_->[1])" } @optional),
        map { "optional, not installed: $_->[0] (used by $_->[1])" } @optional);
}

# -v: the largest members and why each was collected, so that a user can
# see what to leave out with -X.
sub report_largest {
    my ($report, $c) = @_;
    my ($members, $why) = ($c->members, $c->why);
    my @largest = (sort { $b->[1] <=> $a->[1] || $a->[0] cmp $b->[0] } map { [$_, -s $members->{$_} || 0] } keys %$members);
    splice @largest, 10 if @largest > 10;
    $report->detail('the largest members:');
    $report->detail(sprintf '  %9d  %s (%s)', $_->[1], $_->[0], $why->{ $_->[0] }) for @largest;
}

# A carried native part that needs a newer C library than the interpreter
# library raises what the packed file needs: said, naming each such part.
sub warn_about_glibc_floor {
    my ($report, $c, $interpreter) = @_;
    return unless $interpreter;
    my $floor = MOX::Collect::Shlib::glibc_needed($interpreter) or return;
    my ($members, $kinds) = ($c->members, $c->kinds);
    for my $name (sort grep { $kinds->{$_} =~ /\A(?:native|shlib|program)\z/ } keys %$members) {
        my $needed = MOX::Collect::Shlib::glibc_needed($members->{$name}) or next;
        next unless MOX::Collect::Shlib::version_cmp($needed, $floor) > 0;
        $report->warn("warning: $name needs glibc $needed, more than the interpreter library's $floor;"
            . " the packed file needs it too");
    }
}

# A script that reads files beside itself (dirname(__FILE__) . "/x")
# finds them packed only where the archive carries them beside its copy
# (-a DIR=script/DIR).
sub warn_about_files_beside {
    my ($report, $c, $script, @data) = @_;
    open my $in, '<', $script or return;
    my $text = do { local $/; <$in> };
    my $dir = dirname($script);
    for my $path (grep { -e "$dir/$_" } MOX::Collect::Scan::paths_beside(defined $text ? $text : '')) {
        next if $c->members->{"script/$path"};    # a file it loads by that path, carried
        my ($top) = $path =~ m{\A([^/]+)};
        next if grep { m{=script/\Q$top\E(?:/|\z)} } @data;
        $report->warn('warning: ' . basename($script) . " reads $path beside itself; carry it with"
            . " -a $dir/$top=script/$top");
    }
}

# Loads whose module name nothing written shows: one line for each in the
# user's own code, a count for the collected modules (-v lists those too).
sub report_unresolved {
    my ($report, $unresolved) = @_;
    my $line = sub { "$_[0]{file} line $_[0]{line}: a module is loaded by a computed name: $_[0]{statement}" };
    my @own = grep { $_->{own} } @$unresolved;
    my @others = grep { !$_->{own} } @$unresolved;
    $report->warn($line->($_)) for @own;
    $report->warn_listed(@others . ' more such loads in the collected modules (-v lists them)', map { $line->($_) } @others);
    $report->warn('to carry what they load, pack with -x (-x -- ARGS runs the script with ARGS'
        . ' and collects what it loaded) or name the modules with -M') if @own || ($report->{verbose} && @others);
}

# Loads by path whose file is not here are named with their place (the
# packed program looks for the file at that path). The carried ones are
# mapped by the entry script written for one script: with another entry
# script the program finds them only by paths from its own file.
sub report_path_loads {
    my ($report, $c, $own_entry) = @_;
    for my $load (@{ $c->unfound_paths }) {
        $report->warn("$load->{file} line $load->{line}: $load->{path} is loaded "
            . ($load->{inc} ? "from \@INC, but no module directory holds it when packing; name its directory with -I"
                            : "by its path but is not there to carry; the packed program looks for it at that path where it runs"));
    }
    $report->warn('warning: files loaded by path are carried, but only the entry script written for one'
        . " script maps their paths to them (a path from __FILE__'s directory finds them)")
        if %{ $c->carried_path_loads } && !$own_entry;
}

# A run for -x that failed may have stopped before it loaded what it
# needs: said, so that the user can look at its messages and arguments.
sub report_failed_run {
    my ($report, $script, $status) = @_;
    return unless $status;
    my $how = $status & 127 ? 'was killed by signal ' . ($status & 127) : 'exited with status ' . ($status >> 8);
    $report->warn("warning: the run of $script for -x $how; only what it loaded until then is carried");
}

# A program that takes encoding names from its user (piconv, encguess) needs
# the tables that no code named: the user is told how to add them.
sub report_left_out {
    my ($report, @namespaces) = @_;
    return unless @namespaces;
    $report->warn("left out, as no code names what they serve: @namespaces"
        . ' (a program that takes such names from its user needs them: add each with -M NAME)');
}

# A script that is a shell wrapper running "perl -x" on itself: perl runs
# what follows the first "#!" line naming perl, and so does the packed
# program. That part is packed, as a file of the script's name and time.
sub perl_part {
    my ($script, $dir) = @_;
    open my $in, '<', $script or return $script;
    my $first = <$in>;
    return $script unless defined $first && $first =~ /\A#!/ && $first !~ /perl/;
    my $rest = do { local $/; <$in> };
    return $script unless defined $rest && $rest =~ /^(#![^\n]*perl.*)\z/ms;
    my $part = "$dir/" . basename($script);
    open my $out, '>', $part or die "$part: $!\n";
    print $out $1;
    close $out or die "$part: $!\n";
    my $mtime = (stat $script)[9];
    utime $mtime, $mtime, $part;
    return $part;
}

# Switches on a script's #! line that the trace needs to compile it; those
# a packed program cannot honour end the packing with a message (in every
# packing path: a program that asked for taint checks must not run without).
sub trace_switches {
    my ($script) = @_;
    require MOX::Switches;
    my $switches = MOX::Switches::of_script($script);
    if (my @refused = MOX::Switches::unsupported($switches)) {
        die "$script: the switch " . join(', ', @refused) . " on its #! line cannot be honoured by a packed"
          . " program" . ((grep { /^-[Tt]/ } @refused) ? " (taint mode stays off in it)" : '')
          . "; remove it to pack the script\n";
    }
    return [MOX::Switches::for_command_line($switches)];
}

# Time stamps: SOURCE_DATE_EPOCH when set, else the inputs' own.
sub member_time {
    my ($path, $newest) = @_;
    return $ENV{SOURCE_DATE_EPOCH} if defined $ENV{SOURCE_DATE_EPOCH} && $ENV{SOURCE_DATE_EPOCH} =~ /^\d+\z/;
    return defined $path ? (stat $path)[9] : $newest;
}

# The entry script for an archive of one script: runs that member, after
# putting in place the loads by path that were carried (MOX::PathLoads).
# The name is written as a quoted literal (a quote or backslash in it
# escaped) and, in the comment, with its line breaks shown as "\n". An
# entry that does nothing else says so on its first line (entry_marker),
# and the host's native start-up runs the member itself.
sub entry_for {
    my ($name, $path_loads) = @_;
    my $literal = "'script/" . ($name =~ s/([\\'])/\\$1/gr) . "'";
    my $carry = '';
    if ($path_loads && %$path_loads) {
        require Data::Dumper;
        my $table = Data::Dumper->new([$path_loads])->Terse(1)->Indent(0)->Useqq(1)->Sortkeys(1)->Dump;
        $carry = "require MOX::PathLoads;\nMOX::PathLoads::carry(%{ $table });\n";
    }
    my $marker = $carry || $name =~ /\n/ ? '' : entry_marker("script/$name");
    return $marker . "# Runs script/" . ($name =~ s/\n/\\n/gr) . " of this archive as the program.\n" . $carry
         . "MOX::_run_member(\$MOX::LibCache{ \$ENV{MOX_PROGNAME} }->memberNamed($literal), 1);\n";
}

# The first line of an entry script that only runs the member $name of its
# own archive as the program (MOX::_run_member): the start it wants.
sub entry_marker { my ($name) = @_; "# mox-start: member $name\n" }

sub write_archive {
    my ($c, $out, %o) = @_;
    my %files = %{ $c->members };
    my %strings;
    my $meta = defined $o{meta} ? slurp($o{meta}) : '<<placeholder>>';
    $meta = ($meta eq '<<placeholder>>' ? '' : $meta =~ s/\n?\z/\n/r) . "mox:\n  clean: 1\n" if $o{clean};
    $strings{'META.yml'} = $meta;
    $strings{MANIFEST} = '<<placeholder>>';
    if (defined $o{entry}) {
        die "$o{entry} and the script of that name would both be stored as script/main.pl\n"
            if $files{'script/main.pl'};
        $files{'script/main.pl'} = $o{entry};
    } elsif (@{ $o{scripts} } == 1 && !$files{'script/main.pl'}) {
        $strings{'script/main.pl'} = entry_for(basename($o{scripts}[0]), $c->carried_path_loads);
    }
    my ($newest) = sort { $b <=> $a } map { (stat $_)[9] } @{ $o{scripts} };
    local $ENV{TZ} = 'UTC';    # ZIP times are local times: the same bytes everywhere
    require POSIX;
    POSIX::tzset();
    require MOX::Zip::Segments;
    my $zip = Archive::Zip->new;
    for my $dir ('lib/', 'script/') {
        $zip->addDirectory($dir)->setLastModFileDateTimeFromUnix(member_time(undef, $newest));
    }
    my %code = map { ($_ => without_documentation(slurp($files{$_}))) }
        grep { ($c->kinds->{$_} // '') eq 'module' && /\.pm\z/ } keys %files;
    for my $name (sort(keys %files, keys %strings)) {
        my $text = exists $strings{$name} ? $strings{$name} : $code{$name};
        my $member = defined $text ? $zip->addString($text, $name)
                                   : MOX::Zip::Segments::add_file($zip, $files{$name}, $name, 9)
            or die "cannot read $files{$name}\n";
        $member->setLastModFileDateTimeFromUnix(member_time($files{$name}, $newest));
        $member->unixFileAttributes(exists $strings{$name} ? 0644 : (stat $files{$name})[2] & 0755 | 0644);
        $member->desiredCompressionMethod(COMPRESSION_DEFLATED);
        $member->desiredCompressionLevel(9);
    }
    require MOX::Dist;
    my $ok = eval { MOX::Dist::write_zip($zip, $out); 1 };
    my $error = $@;
    POSIX::tzset();
    die $error unless $ok;
}

# A module's code without its documentation, line numbers kept; undef
# (stored as it is) for one whose code may read documentation at run time
# (usage texts taken from a module's own POD).
my $reads_documentation = qr/\b(?:Pod::Usage|pod2usage|extract_usage|Pod::(?:Simple|Text|Man|Checker|Find|Select|Parser|Perldoc))\b|podselect/;
sub without_documentation {
    my ($text) = @_;
    return undef if $text =~ $reads_documentation || $text !~ /^=[A-Za-z]/m;
    require MOX::Filter::PodStrip;
    MOX::Filter::PodStrip->new->apply(\$text);
    return $text;
}

# The mox tool that packs: beside this module's tree in a build, or installed.
sub mox_tool {
    return $ENV{MOX_TOOL} if $ENV{MOX_TOOL};
    my $lib = dirname(dirname(__FILE__));
    for my $candidate ("$lib/../build/mox", "$lib/../../../bin/mox", "$lib/../bin/mox") {
        return $candidate if -x $candidate;
    }
    for my $dir (split /:/, $ENV{PATH} || '') { return "$dir/mox" if -x "$dir/mox" }
    die "cannot find the mox tool (set MOX_TOOL)\n";
}

# The portable runtime's build beside this module's tree: its packing tool,
# its interpreter build and library.
sub portable_runtime {
    my $dir = dirname(dirname(dirname(__FILE__))) . '/build-portable';
    my ($library) = glob "$dir/perl/libperl.so.*.*.*";
    die "no portable runtime in $dir: build it with tools/build-portable.sh\n" unless -x "$dir/mox" && $library;
    return { tool => "$dir/mox", perl => "$dir/perl", library => $library };
}

# Packs with the mox tool's command (a list), in the environment given on
# top of this one.
sub pack_archive {
    my ($archive, $out, $tool, $env) = @_;
    my $tmp = tempdir(CLEANUP => 1);
    local $ENV{TMPDIR} = $tmp;
    local $ENV{MOX_GLOBAL_CLEAN} = 1;
    delete local $ENV{MOX_GLOBAL_TEMP};
    # The perl that traced the modules, which mox checks against its own.
    require Config;
    local $ENV{MOX_PACK_PERL} = "$Config::Config{api_versionstring} $Config::Config{archname}";
    local @ENV{keys %$env} = values %$env;
    system(@$tool, '-q', '-B', "-O$out", $archive) == 0 or die "packing $out failed\n";
}

sub slurp { my ($f) = @_; open my $in, '<:raw', $f or die "$f: $!\n"; local $/; my $t = <$in>; defined $t ? $t : '' }

1;

__END__

=head1 NAME

MOX::Pack - collect, archive and pack a program in one step

=head1 SYNOPSIS

    exit MOX::Pack::main($0, @ARGV);    # mox-pack or mox-archive

=cut
