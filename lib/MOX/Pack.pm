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

my %usage = (
    'mox-pack' => "usage: mox-pack -o OUT [options] script.pl [more scripts] [-- ARGS for -x]\n",
    'mox-archive' => "usage: mox-archive -o app.mox [options] script.pl [more scripts] [-- ARGS for -x]\n",
);
my $options_text = <<'TEXT';
  -o OUT          the file to write
  -M Module       add a module, with its dependencies
  -X Module       leave a module out (Foo::* a namespace; a distribution's
                  name, as -v shows it: not taken whole)
  -a FILE[=NAME]  add a data file (or directory) under lib/, or under NAME
  -l LIB          add a shared library under its soname, with its needs
  -s FILE         add a program under shlib/ (found on PATH at run time)
  -I DIR          a module directory (the scripts' own "use lib" counts too)
  -e FILE         the entry script (script/main.pl); one script gets its own
  -m META.yml     the archive's META.yml
  -x [SECONDS]    run the first script once (with the ARGS after --) and
                  collect what it loaded (so a script that compiles only
                  with its arguments packs); with SECONDS, stop it after
                  that long (a server) and keep what it loaded until then
  --tests DIR     run the program's test files below DIR with prove and
                  collect what they load (test tools and helpers aside)
  --strict        fail, writing nothing, where loads stay unresolved
  --clean         packed program unpacks into a fresh directory every run
  --portable      pack with the portable runtime (tools/build-portable.sh):
                  the packed file then runs on older Linux systems
  -v              say what was collected and why
  --help          this text
TEXT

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

sub run {
    my ($prog, @argv) = @_;
    my @exec_args;
    for my $i (0 .. $#argv) {
        next unless $argv[$i] eq '--';
        @exec_args = @argv[$i + 1 .. $#argv];
        splice @argv, $i;
        last;
    }
    my %o = (M => [], X => [], a => [], l => [], s => [], I => []);
    Getopt::Long::Configure(qw(no_ignore_case no_auto_abbrev));
    GetOptionsFromArray(\@argv, 'o=s' => \$o{o}, 'M=s' => $o{M}, 'X=s' => $o{X}, 'a=s' => $o{a},
        'l=s' => $o{l}, 's=s' => $o{s}, 'I=s' => $o{I}, 'e=s' => \$o{e}, 'm=s' => \$o{m}, 'x:i' => \$o{x},
        'tests=s' => \$o{tests}, 'strict' => \$o{strict}, 'clean' => \$o{clean}, 'portable' => \$o{portable},
        'v' => \$o{v}, 'help' => \$o{help})
        or die $usage{$prog} . "Try '$prog --help'.\n";
    if ($o{help}) { print $usage{$prog}, $options_text; return 0 }
    die $usage{$prog} unless defined $o{o} && @argv;
    -f $_ or die "$_: no such file\n" for @argv, @{ $o{s} }, @{ $o{l} }, grep { defined } $o{e}, $o{m};
    my $portable = $o{portable} ? portable_runtime() : undef;
    my $parts = tempdir(CLEANUP => 1);
    my @scripts = map { perl_part($_, $parts) } @argv;
    my %switches = map { ($_ => trace_switches($_)) } @scripts;
    my $log = $o{v} ? sub { print STDERR "$prog: @_\n" } : undef;
    my $c = MOX::Collect::collect(scripts => \@scripts, modules => $o{M}, exclude => $o{X}, inc => $o{I},
        data => $o{a}, libs => $o{l}, programs => $o{s}, switches => \%switches,
        execute => defined $o{x} ? \@exec_args : undef, seconds => $o{x}, tests => $o{tests}, log => $log,
        portable_natives => $portable && "$portable->{perl}/lib");
    my $missing = $c->missing;
    for my $file (sort keys %$missing) {
        my $module = MOX::Collect::Scan::file_module($file) || $file;
        print STDERR "$prog: warning: $module is referenced ($missing->{$file}) but was not found\n";
    }
    my $unresolved = defined $o{x} ? [] : $c->unresolved;
    report_unresolved($prog, $unresolved, $o{v});
    report_failed_run($prog, $scripts[0], $c->run_status) if defined $o{x};
    report_path_loads($prog, $c, !defined $o{e} && @scripts == 1);
    report_left_out($prog, $c->left_out);
    warn_about_glibc_floor($prog, $c, $portable ? $portable->{library} : MOX::Collect::Shlib::interpreter_library());
    warn_about_files_beside($prog, $c, $_, @{ $o{a} }) for @argv;
    my @unsure = unsure($unresolved, $c->cut_namespaces, $c->unfound_paths);
    die "--strict: " . join('; ', @unsure) . "; nothing written\n" if $o{strict} && @unsure;
    my $tool = $prog eq 'mox-archive' ? undef : $portable ? $portable->{tool} : mox_tool();
    # An output that is one of the inputs is refused before anything is written.
    require MOX::Tool;
    MOX::Tool::refuse_output_among_inputs($o{o}, @argv, grep({ defined } $o{e}, $o{m}, $tool), values %{ $c->members });
    my $archive = $prog eq 'mox-archive' ? $o{o} : tempdir(CLEANUP => 1) . '/app.mox';
    write_archive($c, $archive, entry => $o{e}, meta => $o{m}, clean => $o{clean}, scripts => \@scripts);
    pack_archive($archive, $o{o}, $tool) if defined $tool;
    report_largest($prog, $c) if $o{v};
    my $n = $c->counts;
    printf "%s: %d modules, %d native libraries, %d data files, %d shared libraries, %d bytes%s\n",
        $o{o}, $n->{module}, $n->{native}, $n->{data}, $n->{shlib}, -s $o{o}, join '', map { "; $_" } @unsure;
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

# -v: the largest members and why each was collected, so that a user can
# see what to leave out with -X.
sub report_largest {
    my ($prog, $c) = @_;
    my ($members, $why) = ($c->members, $c->why);
    my @largest = (sort { $b->[1] <=> $a->[1] || $a->[0] cmp $b->[0] } map { [$_, -s $members->{$_} || 0] } keys %$members);
    splice @largest, 10 if @largest > 10;
    print STDERR "$prog: the largest members:\n";
    printf STDERR "%s:   %9d  %s (%s)\n", $prog, $_->[1], $_->[0], $why->{ $_->[0] } for @largest;
}

# A carried native part that needs a newer C library than the interpreter
# library raises what the packed file needs: said, naming each such part.
sub warn_about_glibc_floor {
    my ($prog, $c, $interpreter) = @_;
    return unless $interpreter;
    my $floor = MOX::Collect::Shlib::glibc_needed($interpreter) or return;
    my ($members, $kinds) = ($c->members, $c->kinds);
    for my $name (sort grep { $kinds->{$_} =~ /\A(?:native|shlib|program)\z/ } keys %$members) {
        my $needed = MOX::Collect::Shlib::glibc_needed($members->{$name}) or next;
        next unless MOX::Collect::Shlib::version_cmp($needed, $floor) > 0;
        print STDERR "$prog: warning: $name needs glibc $needed, more than the interpreter library's $floor;"
            . " the packed file needs it too\n";
    }
}

# A script that reads files beside itself (dirname(__FILE__) . "/x")
# finds them packed only where the archive carries them beside its copy
# (-a DIR=script/DIR).
sub warn_about_files_beside {
    my ($prog, $c, $script, @data) = @_;
    open my $in, '<', $script or return;
    my $text = do { local $/; <$in> };
    my $dir = dirname($script);
    for my $path (grep { -e "$dir/$_" } MOX::Collect::Scan::paths_beside(defined $text ? $text : '')) {
        next if $c->members->{"script/$path"};    # a file it loads by that path, carried
        my ($top) = $path =~ m{\A([^/]+)};
        next if grep { m{=script/\Q$top\E(?:/|\z)} } @data;
        print STDERR "$prog: warning: " . basename($script) . " reads $path beside itself; carry it with"
            . " -a $dir/$top=script/$top\n";
    }
}

# Loads whose module name nothing written shows: one line for each in the
# user's own code, a count for the collected modules (-v lists those too).
sub report_unresolved {
    my ($prog, $unresolved, $verbose) = @_;
    my @own = grep { $_->{own} } @$unresolved;
    my @others = grep { !$_->{own} } @$unresolved;
    print STDERR "$prog: $_->{file} line $_->{line}: a module is loaded by a computed name: $_->{statement}\n"
        for @own, $verbose ? @others : ();
    print STDERR "$prog: " . @others . " more such loads in the collected modules (-v lists them)\n"
        if @others && !$verbose;
    print STDERR "$prog: to carry what they load, pack with -x (-x -- ARGS runs the script with ARGS"
        . " and collects what it loaded) or name the modules with -M\n" if @own || ($verbose && @others);
}

# Loads by path whose file is not here are named with their place (the
# packed program looks for the file at that path). The carried ones are
# mapped by the entry script written for one script: with another entry
# script the program finds them only by paths from its own file.
sub report_path_loads {
    my ($prog, $c, $own_entry) = @_;
    for my $load (@{ $c->unfound_paths }) {
        print STDERR "$prog: $load->{file} line $load->{line}: $load->{path} is loaded "
            . ($load->{inc} ? "from \@INC, but no module directory holds it when packing; name its directory with -I"
                            : "by its path but is not there to carry; the packed program looks for it at that path where it runs")
            . "\n";
    }
    print STDERR "$prog: warning: files loaded by path are carried, but only the entry script written for one"
        . " script maps their paths to them (a path from __FILE__'s directory finds them)\n"
        if %{ $c->carried_path_loads } && !$own_entry;
}

# A run for -x that failed may have stopped before it loaded what it
# needs: said, so that the user can look at its messages and arguments.
sub report_failed_run {
    my ($prog, $script, $status) = @_;
    return unless $status;
    my $how = $status & 127 ? 'was killed by signal ' . ($status & 127) : 'exited with status ' . ($status >> 8);
    print STDERR "$prog: warning: the run of $script for -x $how; only what it loaded until then is carried\n";
}

# A program that takes encoding names from its user (piconv, encguess) needs
# the tables that no code named: the user is told how to add them.
sub report_left_out {
    my ($prog, @namespaces) = @_;
    return unless @namespaces;
    print STDERR "$prog: left out, as no code names what they serve: @namespaces"
        . " (a program that takes such names from its user needs them: add each with -M NAME)\n";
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
# escaped) and, in the comment, with its line breaks shown as "\n".
sub entry_for {
    my ($name, $path_loads) = @_;
    my $literal = "'script/" . ($name =~ s/([\\'])/\\$1/gr) . "'";
    my $carry = '';
    if ($path_loads && %$path_loads) {
        require Data::Dumper;
        my $table = Data::Dumper->new([$path_loads])->Terse(1)->Indent(0)->Useqq(1)->Sortkeys(1)->Dump;
        $carry = "require MOX::PathLoads;\nMOX::PathLoads::carry(%{ $table });\n";
    }
    return "# Runs script/" . ($name =~ s/\n/\\n/gr) . " of this archive as the program.\n" . $carry
         . "MOX::run_member(\$MOX::LibCache{ \$ENV{MOX_PROGNAME} }->memberNamed($literal), 1);\n";
}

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
    my $zip = Archive::Zip->new;
    for my $dir ('lib/', 'script/') {
        $zip->addDirectory($dir)->setLastModFileDateTimeFromUnix(member_time(undef, $newest));
    }
    my %code = map { ($_ => without_documentation(slurp($files{$_}))) }
        grep { ($c->kinds->{$_} // '') eq 'module' && /\.pm\z/ } keys %files;
    for my $name (sort(keys %files, keys %strings)) {
        my $text = exists $strings{$name} ? $strings{$name} : $code{$name};
        my $member = defined $text ? $zip->addString($text, $name) : $zip->addFile($files{$name}, $name)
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

sub pack_archive {
    my ($archive, $out, $tool) = @_;
    my $tmp = tempdir(CLEANUP => 1);
    local $ENV{TMPDIR} = $tmp;
    local $ENV{MOX_GLOBAL_CLEAN} = 1;
    delete local $ENV{MOX_GLOBAL_TEMP};
    system($tool, '-q', '-B', "-O$out", $archive) == 0 or die "packing $out failed\n";
}

sub slurp { my ($f) = @_; open my $in, '<:raw', $f or die "$f: $!\n"; local $/; my $t = <$in>; defined $t ? $t : '' }

1;

__END__

=head1 NAME

MOX::Pack - collect, archive and pack a program in one step

=head1 SYNOPSIS

    exit MOX::Pack::main($0, @ARGV);    # mox-pack or mox-archive

=cut
