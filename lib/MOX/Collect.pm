package MOX::Collect;
# The dependency collector: everything a program needs, as archive members.
# It combines its layers: the compile-time trace, the source scan, the table
# of known run-time loads, the optional execution trace, data files and
# shared libraries.
use strict;
use warnings;
use File::Basename qw(basename dirname);
use File::Find ();
use Cwd qw(realpath);
use MOX::Collect::Scan qw(references module_file file_module code_of computed_loads literal_module_names path_loads
                          with_constants);
use MOX::Collect::Rules;
use MOX::Collect::Trace;
use MOX::Collect::Data;
use MOX::Collect::Shlib;
use MOX::Collect::Dist;

my $rules_file = __FILE__ =~ s{\.pm\z}{/known-loads.rules}r;
my $path_loads_module = __FILE__ =~ s{Collect\.pm\z}{PathLoads.pm}r;
# Modules of other platforms: referenced by portable code, never found here.
my $other_platform = qr/^(?:Win32|Win32API|VMS|Mac|MacPerl|OS2|Cygwin|NetWare|Amiga|VOS|ActivePerl|ActiveState)(?:::|\.pm|\/)/;

# collect(scripts => [...], modules => [...], exclude => [...], inc => [...],
#         data => ['FILE[=NAME]'...], libs => [...], programs => [...],
#         execute => [args] or undef, switches => [...], log => sub {...})
# returns the collector: members(), missing(), counts().
sub collect {
    my (%opt) = @_;
    my $self = bless { opt => \%opt, members => {}, kind => {}, missing => {}, seen => {}, queue => [],
                       found => {}, optional => {}, unresolved => [],
                       rules => MOX::Collect::Rules->load($rules_file) }, __PACKAGE__;
    # -X Foo::Bar leaves that module out, -X 'Foo::Bar::*' the namespace below it.
    my @exclude = @{ $opt{exclude} || [] };
    $self->{exclude} = { map { (module_file($_) => 1) } grep { !/::\*\z/ } @exclude };
    $self->{exclude_below} = [map { (my $d = $_) =~ s/::\*\z//; module_file($d) =~ s/\.pm\z/\//r } grep { /::\*\z/ } @exclude];
    # -X NAME with a distribution's name (as -v shows it): not taken whole.
    $self->{exclude_dist} = { map { ($_ => 1) } @exclude };
    $self->trace_scripts;
    $self->{dists} = MOX::Collect::Dist->new(roots => $self->{roots});
    $self->act($_, 'always') for $self->{rules}->always;
    $self->want(module_file($_), 'given with -M') for @{ $opt{modules} || [] };
    $self->follow;
    $self->add_given_files;
    $self->add_shared_libraries;
    return $self;
}

sub log { my ($self, @msg) = @_; $self->{opt}{log}->(@msg) if $self->{opt}{log} }

sub trace_scripts {
    my ($self) = @_;
    my %opt = %{ $self->{opt} };
    my @inc = @{ $opt{inc} || [] };
    my @roots = @inc;
    my @traces;
    my $compile_failure;
    for my $script (@{ $opt{scripts} }) {
        refuse_special_files($script, @inc);
        my $trace = eval {
            MOX::Collect::Trace::trace(script => $script, inc => \@inc, switches => $opt{switches}{$script} || [])
        };
        # A script that checks its arguments while it compiles (in a BEGIN
        # block) may compile only with them: then its run with -x's
        # arguments stands for its compilation, if that run succeeds.
        die $@ unless $trace || ($opt{execute} && $script eq $opt{scripts}[0]);
        $compile_failure = $@ unless $trace;
        push @traces, $trace if $trace;
    }
    if (my @mods = map { module_file($_) } @{ $opt{modules} || [] }) {
        push @traces, MOX::Collect::Trace::trace(modules => \@mods, inc => \@inc);
    }
    if ($opt{execute}) {
        $self->log("running $opt{scripts}[0] to trace what it loads"
            . ($opt{seconds} ? ", stopped after $opt{seconds} seconds" : ''));
        my $run = MOX::Collect::Trace::trace(script => $opt{scripts}[0], inc => \@inc, execute => $opt{execute},
            switches => $opt{switches}{ $opt{scripts}[0] } || [], seconds => $opt{seconds});
        die $compile_failure if defined $compile_failure && $run->{status} != 0;
        $self->{run_status} = $run->{status};
        push @traces, $run;
    }
    push @traces, $self->trace_tests($opt{tests}, \@inc) if defined $opt{tests};
    my %seen;
    $self->{roots} = [grep { -d && !$seen{$_}++ } @roots, map { @{ $_->{dirs} } } @traces];
    # The program's own module directories: -I's and those its scripts add.
    my %installed = map { ($_ => 1) } MOX::Collect::Trace::default_inc(),
        map { split /:/ } grep { defined } @ENV{qw(PERL5LIB PERLLIB)};
    $self->{own_roots} = [grep { !$installed{$_} } @{ $self->{roots} }];
    for my $trace (@traces) {
        for my $key (sort keys %{ $trace->{files} }) {
            my $rel = $key =~ m{^/} ? $self->relative($key) : $key;
            next unless defined $rel;
            # A module may set %INC for packages it made, naming its own
            # file: such a value is no copy of the name. The name is then
            # collected only where a file of that name exists.
            my $path = $trace->{files}{$key};
            my $names_itself = substr($path, -length($rel) - 1) eq "/$rel";
            next unless $names_itself || $self->find_file($rel);
            $self->{found}{$rel} ||= $path if $names_itself;
            $self->want($rel, 'loaded at compile time');
        }
        for my $so (@{ $trace->{shared} }) {
            my $rel = $self->relative($so);
            $self->add_native_file($rel, $so, 'loaded at compile time') if defined $rel;
        }
    }
    for my $script (@{ $opt{scripts} }) {
        $self->add('script/' . basename($script), $script, 'script', 'a script');
        $self->{path_base}{$script} = realpath(dirname($script));
        $self->scan($script, $script);
    }
}

# What the program's own test suite loads, run by prove: the test tools
# and the suite's own helpers (below its directory) aside.
sub trace_tests {
    my ($self, $tests, $inc) = @_;
    $self->log("running the tests below $tests to trace what they load");
    my $trace = MOX::Collect::Trace::trace(tests => $tests, inc => $inc);
    my $dir = realpath($tests);
    for my $key (keys %{ $trace->{files} }) {
        my $path = $trace->{files}{$key};
        delete $trace->{files}{$key}
            if $key =~ m{\A(?:Test2?|TAP|App/Prove)(?:/|\.pm\z)} || index(realpath($path) || $path, "$dir/") == 0;
    }
    $trace->{dirs} = [grep { index(realpath($_) || $_, $dir) != 0 } @{ $trace->{dirs} }];
    return $trace;
}

# A module the script names that is no regular file (a FIFO, a device)
# would hang or feed the trace: packing stops with its name.
sub refuse_special_files {
    my ($script, @inc) = @_;
    open my $in, '<', $script or return;
    my $text = do { local $/; <$in> };
    for my $file (grep { /\.p[lm]\z/ } references(defined $text ? $text : '')) {
        for my $dir (@inc, grep { !ref } @INC) {
            my $path = "$dir/$file";
            die "$path is not a regular file; a module must be one\n" if -e $path && !-f _;
        }
    }
}

# A path's name below the longest module directory that holds it.
sub relative {
    my ($self, $path) = @_;
    for my $root (sort { length $b <=> length $a } @{ $self->{roots} }) {
        return substr($path, length($root) + 1) if index($path, "$root/") == 0;
    }
    return;
}

# A file brought as the rest of a distribution, or used by one, is "by the
# way": the distributions it reaches come module by module.
sub want {
    my ($self, $file, $why, $by_the_way) = @_;
    return if $self->{seen}{$file}++ || $self->excluded($file);
    push @{ $self->{queue} }, [$file, $why, $by_the_way || $self->{by_the_way}];
}

# Left out with -X (a module, or a namespace below it).
sub excluded {
    my ($self, $file) = @_;
    return $self->{exclude}{$file} || grep { index($file, $_) == 0 } @{ $self->{exclude_below} };
}

# A module that may not be installed: wanted, but not missed.
sub want_if_there {
    my ($self, $file, $why) = @_;
    $self->{optional}{$file} = 1;
    $self->want($file, $why);
}

# The modules one level below a namespace that a computed name may load
# (all below it for a "family" rule): those of the interpreter and of the
# distributions in use, taken once the rest is collected, at most
# $family_limit of them, the program's own first.
my $family_limit = 300;
sub want_namespace {
    my ($self, $namespace, $why, %opt) = @_;
    return if $self->{namespaces}{ join ' ', $namespace, $opt{all} ? 'all' : $opt{prefix} // '' }++;
    push @{ $self->{families} }, [$namespace, $why, \%opt];
}

sub take_family {
    my ($self, $namespace, $why, $opt) = @_;
    my %path = $opt->{all} ? map { ($_ => $self->find_file($_)) } $self->tree($namespace)
                           : $self->one_level($namespace, $opt->{prefix});
    # Namespaces that rules bring only on a sign of use (the large encoding
    # tables) stay out.
    my @conditional = $opt->{all} ? @{ $opt->{left_out} } : $self->{rules}->conditional_namespaces;
    my @files = grep { my $f = $_; !grep { MOX::Collect::Rules::below($f, $_) } @conditional } sort keys %path;
    my (@taken, %unused);
    for my $file (@files) {
        my $dist = $self->{dists}->of($path{$file});
        if (!$dist || $dist->{core} || $self->{used}{ $dist->{name} } || $self->is_own($path{$file})) { push @taken, $file }
        else { $unused{ $dist->{name} }++ }
    }
    my $found = @taken;
    if (@taken > $family_limit) {
        my %rank = map { ($_ => $self->is_own($path{$_}) ? 0 : 1) } @taken;
        @taken = (sort { $rank{$a} <=> $rank{$b} || $a cmp $b } @taken)[0 .. $family_limit - 1];
        push @{ $self->{cut} }, { namespace => $namespace, found => $found, taken => $family_limit };
    }
    $self->log("namespace $namespace: " . @taken . " of $found modules taken ($why)"
        . (%unused ? "; left out, of distributions nothing else uses: " . join(', ', map { "$_ ($unused{$_})" } sort keys %unused) : ''));
    $self->want_if_there($_, $why) for @taken;
}

# The module files one level below a namespace whose names begin with the
# prefix: relative name => path.
sub one_level {
    my ($self, $namespace, $prefix) = @_;
    $prefix = '' unless defined $prefix;
    (my $dir = $namespace) =~ s{::}{/}g;
    my %path;
    for my $root (@{ $self->{roots} }) {
        $path{"$dir/$_"} ||= "$root/$dir/$_" for grep { /\A\Q$prefix\E\w*\.pm\z/ } modules_in("$root/$dir");
    }
    return %path;
}

# Namespaces the bound cut: [{namespace, found, taken}].
sub cut_namespaces { $_[0]{cut} || [] }

# Whether a file is the program's own: below a -I directory or a module
# directory its scripts add.
sub is_own {
    my ($self, $path) = @_;
    return scalar grep { index($path, "$_/") == 0 } @{ $self->{own_roots} };
}

# A collected module of a distribution other than the interpreter's brings
# the rest of it (documentation, tests and test helpers aside): its data
# files, which its code reads by path, and, where some file of it loads
# modules by computed names, its modules. A distribution of more than
# MOX::Collect::Dist's bound of files comes module by module.
sub take_distribution {
    my ($self, $path, $file, $by_the_way) = @_;
    my $dist = $self->{dists}->of($path) or return;
    return if $dist->{core} || $self->{used}{ $dist->{name} }++ || $by_the_way;
    my $what = "distribution $dist->{name} ($dist->{from})";
    if ($dist->{over} || $self->{exclude_dist}{ $dist->{name} }) {
        $self->log("$what: " . ($dist->{over} ? "more than $MOX::Collect::Dist::file_limit files, taken module by module"
                                              : 'left out with -X, taken module by module'));
        return;
    }
    my $tests = $file =~ m{\ATest2?/} ? qr/(?!)/ : qr{\ATest2?/};
    # Native and autoloaded parts go with their modules.
    my @members = grep { $_->[0] !~ $tests && $_->[0] !~ m{\Aauto/(?!share/)} && !$self->excluded($_->[0]) }
                  $self->{dists}->members($dist);
    my @modules = grep { $_->[0] =~ /\.p[ml]\z/ } @members;
    my $loader = first_computed_load(@modules);
    @members = grep { $_->[0] !~ /\.p[ml]\z/ } @members unless $loader;
    my $bytes = 0;
    $bytes += -s $_->[1] for @members;
    $self->log("$what: " . @members . " files, $bytes bytes, as $file is collected"
        . ($loader ? " and $loader loads modules by computed names" : ', its data files'));
    my $why = "of distribution $dist->{name}, as $file is collected";
    for (@members) {
        my ($rel, $member) = @$_;
        if ($rel =~ /\.p[ml]\z/) { $self->want($rel, $why, 1) }
        else { $self->add("lib/$rel", $member, 'data', $why) }
    }
}

# The first of the module files ([relative name, path]) that loads modules
# by computed names.
sub first_computed_load {
    for (@_) {
        open my $in, '<', $_->[1] or next;
        my $text = do { local $/; <$in> };
        return $_->[0] if defined $text && computed_loads($text);
    }
    return;
}

# The names of the module files in a directory (read as it is: a user's
# path may hold white space or glob characters).
sub modules_in {
    my ($dir) = @_;
    opendir my $dh, $dir or return;
    return grep { /\.pm\z/ && -f "$dir/$_" } readdir $dh;
}

# The unresolved loads: [{file, line, statement, own}], "own" for the
# scripts and the files of their -I directories.
sub unresolved { $_[0]{unresolved} }

sub find_file {
    my ($self, $file) = @_;
    return $self->{found}{$file} if $self->{found}{$file};
    for my $root (@{ $self->{roots} }) { return "$root/$file" if -f "$root/$file" }
    return;
}

# Collects each wanted file, then what it references, until nothing new appears.
sub follow {
    my ($self) = @_;
    while (1) {
        $self->follow_queue;
        my @families = splice @{ $self->{families} || [] } or last;
        $self->take_family(@$_) for @families;
    }
}

sub follow_queue {
    my ($self) = @_;
    while (my $next = shift @{ $self->{queue} }) {
        my ($file, $why, $by_the_way) = @$next;
        my $path = $self->find_file($file);
        unless ($path) {
            # Worth a warning: names that look like modules (pragmas and
            # words from messages are lower or upper case only).
            $self->{missing}{$file} ||= $why
                if $file =~ m{^[A-Z]\w*[a-z]} && $file !~ $other_platform && !$self->{optional}{$file};
            next;
        }
        $self->add("lib/$file", $path, $file =~ /\.p[ml]\z/ ? 'module' : 'data', $why);
        next unless $file =~ /\.p[ml]\z/;
        $self->take_distribution($path, $file, $by_the_way);
        local $self->{by_the_way} = $by_the_way;
        $self->scan($path, $file);
        my $module = file_module($file) or next;
        $self->act($_, "rule for $module") for $self->{rules}->for_module($module);
        $self->add("lib/$_->[0]", $_->[1], 'data', "data of $module")
            for MOX::Collect::Data::autoload_files($file, $self->roots_of($path, $file)),
                MOX::Collect::Data::share_files($module, @{ $self->{roots} });
        $self->add_native($module, $file, $path);
    }
}

# The module directory a file was found in comes first for its companions.
sub roots_of {
    my ($self, $path, $file) = @_;
    my $root = substr($path, 0, length($path) - length($file) - 1);
    return ($root, grep { $_ ne $root } @{ $self->{roots} });
}

sub add_native {
    my ($self, $module, $file, $path) = @_;
    my @parts = split /::/, $module;
    my $rel = "auto/" . join('/', @parts) . "/$parts[-1].so";
    for my $root ($self->roots_of($path, $file)) {
        next unless -f "$root/$rel";
        $self->add_native_file($rel, "$root/$rel", "native part of $module");
        return;
    }
}

# A native extension at $path (lib/$rel in the archive). With a portable
# runtime, the interpreter's own extensions come from its build, made for
# an older C library, in place of the machine's.
sub add_native_file {
    my ($self, $rel, $path, $why) = @_;
    my $portable = $self->{opt}{portable_natives};
    my $root = substr($path, 0, length($path) - length($rel) - 1);
    if ($portable && is_interpreter_root($root) && -f "$portable/$rel") {
        ($path, $why) = ("$portable/$rel", "$why, from the portable runtime");
    }
    $self->add("lib/$rel", $path, 'native', $why);
}

# The interpreter's own module directories (Debian keeps part of them in
# perl-base), whose native extensions a portable runtime replaces.
my %interpreter_roots;
sub is_interpreter_root {
    my ($root) = @_;
    unless (%interpreter_roots) {
        require Config;
        require Cwd;
        my $arch = $Config::Config{archlibexp};
        %interpreter_roots = map { (Cwd::realpath($_) // $_) => 1 } grep { -d } $arch, "$arch/../../perl-base";
    }
    return $interpreter_roots{ Cwd::realpath($root) // $root };
}

sub scan {
    my ($self, $path, $name) = @_;
    open my $in, '<', $path or return;
    my $text = do { local $/; <$in> };
    return unless defined $text;
    $text = with_constants($text);
    my %ignored = map { (module_file($_) => 1) } $self->{rules}->ignored_by(file_module($name) || '');
    $self->want($_, "used by $name") for grep { !$ignored{$_} } references($text);
    $self->scan_computed_loads($path, $name, $text);
    $self->scan_path_loads($path, $name, $text) if defined $self->{path_base}{$path};
    $self->act($_, "rule matching $name") for $self->{rules}->for_source(code_of($text), $name);
}

# Loads by computed names: a constant namespace brings the modules below
# it; in such a file, literal module names (a table of back ends) are
# collected where installed; the rest is reported, unless a rule of the
# table says what the module loads.
sub scan_computed_loads {
    my ($self, $path, $name, $text) = @_;
    my @loads = computed_loads($text) or return;
    my $known = $self->{rules}->for_module(file_module($name) || '');
    for (@loads) {
        my ($line, $statement, $namespace, $prefix) = @$_;
        if (defined $namespace) {
            my $below = $namespace . (length $prefix ? "::$prefix*" : '');
            $self->want_namespace($namespace, "below $below, loaded by a computed name at $name line $line", prefix => $prefix);
        } elsif (!$known) {
            my $own = grep { $path eq $_ } @{ $self->{opt}{scripts} };
            $own ||= grep { index($path, "$_/") == 0 } @{ $self->{opt}{inc} || [] };
            push @{ $self->{unresolved} }, { file => $name, line => $line, statement => $statement, own => $own };
        }
    }
    $self->want_if_there(module_file($_), "named in $name, which loads modules by computed names")
        for literal_module_names($text);
}

# Files that a script (or a file it loads so) loads by a path: carried
# where they exist, under script/ by their path from the script's
# directory (the copy of the script is there), else under files/ by their
# absolute path; the entry script has MOX::PathLoads map the path as
# written to the copy. The rest is reported (unfound_paths). A relative
# path is taken from the script's directory, where the script is commonly
# run.
sub scan_path_loads {
    my ($self, $path, $name, $text) = @_;
    my $base = $self->{path_base}{$path};
    for (path_loads($text)) {
        my ($line, $op, $kind, $written) = @$_;
        if ($kind eq 'inc') {    # collected as a module file is, where a module directory holds it
            push @{ $self->{unfound_paths} }, { file => $name, line => $line, path => $written, inc => 1 }
                unless $self->find_file($written);
            next;
        }
        my $file = realpath($written =~ m{^/} ? $written : "$base/$written");
        unless (defined $file && -f $file) {
            push @{ $self->{unfound_paths} }, { file => $name, line => $line, path => $written };
            next;
        }
        my $member = index($file, "$base/") == 0 ? 'script/' . substr($file, length($base) + 1) : "files$file";
        $member = "files$file" if $member eq 'script/main.pl';    # the entry script's name
        $self->{path_loads}{$op}{$kind}{$written} = $member;
        $self->add('lib/MOX/PathLoads.pm', $path_loads_module, 'module', 'maps loads by path to their carried files');
        next if $self->{members}{$member};
        $self->add($member, $file, 'data', "loaded by its path at $name line $line");
        $self->{path_base}{$file} = $base;
        $self->scan($file, $member);
    }
}

# The loads by path that were carried: {require|do => {path|beside =>
# {path as written => member}}}.
sub carried_path_loads { $_[0]{path_loads} || {} }

# The loads by path whose file is not there: [{file, line, path, inc}],
# "inc" for a file searched in @INC that no module directory holds.
sub unfound_paths { $_[0]{unfound_paths} || [] }

sub act {
    my ($self, $action, $why) = @_;
    my ($kind, @args) = @$action;
    if ($kind eq 'modules') {
        $self->want(/\.p[lm]\z/ ? $_ : module_file($_), $why) for @args;
    } elsif ($kind eq 'tree' || $kind eq 'family') {
        my @left_out = map { s/\A!//r } grep { /\A!/ } @args;
        $self->{left_out}{$_} = 1 for @left_out;
        for my $namespace (grep { !/\A!/ } @args) {
            if ($kind eq 'family') {
                $self->want_namespace($namespace, $why, all => 1, left_out => \@left_out);
                next;
            }
            for my $file ($self->tree($namespace)) {
                $self->want($file, $why) unless grep { MOX::Collect::Rules::below($file, $_) } @left_out;
            }
        }
    } else {
        for my $spec (@args) {
            $self->add("lib/$_->[0]", $_->[1], 'data', $why)
                for MOX::Collect::Data::expand($spec, @{ $self->{roots} });
        }
    }
}

# Every module file below a namespace, in every module directory.
sub tree {
    my ($self, @namespaces) = @_;
    my %files;
    for my $ns (@namespaces) {
        (my $dir = $ns) =~ s{::}{/}g;
        for my $root (@{ $self->{roots} }) {
            next unless -d "$root/$dir";
            File::Find::find({ no_chdir => 1, wanted => sub {
                $files{ substr($_, length($root) + 1) } = 1 if /\.pm\z/ && -f $_;
            } }, "$root/$dir");
        }
    }
    return sort keys %files;
}

sub add_given_files {
    my ($self) = @_;
    for my $spec (@{ $self->{opt}{data} || [] }) {
        my ($file, $name) = $spec =~ /\A(.*?)(?:=(.+))?\z/s;
        die "no such file: $file\n" unless -e $file;
        $name = 'lib/' . basename($file) unless defined $name;
        my $add = sub {
            my ($member, $path) = @_;
            $self->refuse_reserved($member, $spec);
            $self->add($member, $path, 'data', 'given with -a');
        };
        if (-d $file) {
            File::Find::find({ no_chdir => 1, wanted => sub {
                $add->("$name/" . substr($_, length($file) + 1), $_) if -f $_;
            } }, $file);
        } else {
            $add->($name, $file);
        }
    }
    $self->add('shlib/' . basename($_), $_, 'program', 'given with -s') for @{ $self->{opt}{programs} || [] };
    $self->add('shlib/' . MOX::Collect::Shlib::soname_of($_), $_, 'shlib', 'given with -l')
        for @{ $self->{opt}{libs} || [] };
}

# Names the packed file's runtime gives a meaning of their own: its
# settings, its entry script, its directories, and the shared libraries and
# programs it writes into the private directory. A data file under one of
# them would replace the program or break its start; so would one whose
# name is the directory of another member, or below another member's file.
my $reserved = qr{\A(?:META\.yml|MANIFEST|main\.pl|script/main\.pl|lib|script|shlib(?:/.*)?)\z}s;
sub refuse_reserved {
    my ($self, $name, $spec) = @_;
    die "-a $spec: $name is a name of the packed file's own (its settings, entry script, directories or shared"
      . " libraries); a data file cannot take it" . ($name =~ /\Ashlib\// ? " (add a shared library with -l, a program with -s)" : '')
      . "\n" if $name =~ $reserved;
    my ($clash) = grep { index($_, "$name/") == 0 || index($name, "$_/") == 0 } sort keys %{ $self->{members} };
    die "-a $spec: $name and the member $clash cannot both be in the packed file's tree (one would be the other's"
      . " directory)\n" if defined $clash;
}

sub add_shared_libraries {
    my ($self) = @_;
    my @native = map { $self->{members}{$_} } grep { $self->{kind}{$_} =~ /^(?:native|program|shlib)\z/ }
                 sort keys %{ $self->{members} };
    my $needed = MOX::Collect::Shlib::closure(@native);
    for my $soname (sort keys %$needed) {
        next if $self->{members}{"shlib/$soname"};
        $self->add("shlib/$soname", $needed->{$soname}, 'shlib', 'needed by a native part');
    }
}

# The packed file's loader has its own copies of these, which load native
# parts from the archive: a plain copy in the archive's tree would hide
# them from a program that puts that tree first on @INC ("use lib" of the
# script's "../lib").
my %loader_own = map { ("lib/$_" => 1) } qw(DynaLoader.pm XSLoader.pm);

# Adds a member; two different inputs under one name are refused.
sub add {
    my ($self, $name, $path, $kind, $why) = @_;
    return if $loader_own{$name};
    die "member names are relative, with no empty, . or .. part: $name\n" if $name =~ m{^/|//|/\z|(?:^|/)\.\.?(?:/|\z)};
    if (my $old = $self->{members}{$name}) {
        return if $old eq $path || (realpath($old) || '') eq (realpath($path) || '');
        die "$old and $path would both be stored as $name\n";
    }
    $self->{members}{$name} = $path;
    $self->{kind}{$name} = $kind;
    $self->{why}{$name} = $why;
    $self->log("$name ($why)");
}

sub members { $_[0]{members} }

# Takes a member out again (packing for another system).
sub remove {
    my ($self, $name) = @_;
    delete $self->{$_}{$name} for qw(members kind why);
}

# The wait status of the run that -x traced (undef without -x).
sub run_status { $_[0]{run_status} }

# The namespaces a rule left out that nothing brought after all (the large
# encoding tables where no code names such an encoding).
sub left_out {
    my ($self) = @_;
    return grep { !$self->{members}{ 'lib/' . module_file($_) } } sort keys %{ $self->{left_out} || {} };
}
sub why     { $_[0]{why} }
sub kinds   { $_[0]{kind} }
sub missing { $_[0]{missing} }

# Counts by kind: module, native, data, shlib (with carried programs), script.
sub counts {
    my ($self) = @_;
    my %n = map { $_ => 0 } qw(module native data shlib script);
    for my $kind (values %{ $self->{kind} }) { $n{ $kind eq 'program' ? 'shlib' : $kind }++ }
    return \%n;
}

1;

__END__

=head1 NAME

MOX::Collect - collect what a program needs into archive members

=head1 SYNOPSIS

    my $c = MOX::Collect::collect(scripts => ['app.pl'], modules => ['Foo']);
    my $members = $c->members;    # archive name => source path

=cut
