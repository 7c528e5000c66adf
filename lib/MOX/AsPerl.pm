package MOX::AsPerl;
# The packed file started as its own interpreter ($^X, a link named "perl"
# to it in the private directory): perl's command line, run with the packed
# program's modules and nothing of the machine's. The program it names (a
# script, "-" for the standard input, or -e code) is handed over as the
# packed program itself would be, so it runs as the main program. As perl,
# it honours PERL5OPT, PERL5LIB (else PERLLIB) and PERL_USE_UNSAFE_INC.
use strict;
require MOX::Switches;

my %takes_argument = map { $_ => 1 } qw(e E M m I);    # the rest of the cluster, else the next argument
my %plain = map { $_ => 1 } qw(w l n p s a F C 0 x);
my %in_perl5opt = map { $_ => 1 } qw(C D I M U d m t w W);

sub usage_error { die "perl (packed): $_[0]\n" }

# The switches of the arguments up to the program, taken off them: [letter,
# value] each; -e code and the script are left to the caller. PERL5OPT's
# take only perl's switches for it, each argument whole.
sub switches_of {
    my ($arguments, $of_perl5opt) = @_;
    my @switches;
    while (@$arguments && $arguments->[0] =~ /\A-(.+)\z/s) {
        my $cluster = $1;
        shift @$arguments;
        last if $cluster eq '-';
        while (length $cluster) {
            my $switch = MOX::Switches::take_switch($cluster);
            my $letter = $switch->[0];
            die "Illegal switch in PERL5OPT: -$letter.\n" if $of_perl5opt && !$in_perl5opt{$letter};
            if ($takes_argument{$letter} && !length $switch->[1] && !$of_perl5opt) {
                $switch->[1] = shift @$arguments;
                usage_error("no argument for -$letter") unless defined $switch->[1];
            }
            usage_error("the switch -$letter is not supported") unless $takes_argument{$letter} || $plain{$letter};
            push @switches, $switch;
        }
    }
    return @switches;
}

# The switches of the command line, those of PERL5OPT first (perl reads
# them after the command line, and so puts their -I in front).
sub switches_of_command_line {
    my @switches = switches_of(\@ARGV);
    my @options = defined $ENV{PERL5OPT} ? split(' ', $ENV{PERL5OPT}) : ();
    $_ = "-$_" for grep { !/\A-/ } @options;
    return (switches_of(\@options, 1), @switches);
}

# The directories a library directory adds to @INC, as perl adds those of
# -I and PERL5LIB: its version and architecture directories first, where
# they are there.
sub with_own_directories {
    my ($dir) = @_;
    my ($version, $arch) = map { MOX::Program::fact($_) } qw(version archname);
    return ((grep { -d } "$dir/$version/$arch", "$dir/$version", "$dir/$arch"), $dir);
}

# The directories that go in front of @INC: -I's, then PERL5LIB's (else
# PERLLIB's).
sub library_directories {
    my (@switches) = @_;
    my @dirs = map { with_own_directories($_->[1]) } grep { $_->[0] eq 'I' } @switches;
    my $lib = defined $ENV{PERL5LIB} ? $ENV{PERL5LIB} : $ENV{PERLLIB};
    if (defined $lib) {
        my @listed = grep { length } split /\Q${\ MOX::Program::fact('path_sep')}\E/, $lib;
        push @dirs, defined $ENV{PERL5LIB} ? map { with_own_directories($_) } @listed : @listed;
    }
    return @dirs;
}

# Puts library directories in front of @INC, as perl puts -I's, behind the
# records' hook only: the records hold the runtime's own loaders (XSLoader
# and DynaLoader made for the packed file), which no directory's copies
# may replace.
sub in_front {
    my (@dirs) = @_;
    my $records = $MOX::Heavy::RecordHook;
    my $at = $records && ref $INC[0] && $INC[0] == $records ? 1 : 0;
    splice @INC, $at, 0, @dirs;
}

# Source text for what acts before the program: -I, PERL5LIB, -M, -m, -E.
# As perl's, it is line 0, which messages leave unnamed.
sub prelude_of {
    my (@switches) = @_;
    my @dirs = library_directories(@switches);
    my @statements = @dirs ? 'BEGIN { MOX::AsPerl::in_front(' . join(', ', map { "q\0$_\0" } @dirs) . ') }' : ();
    push @statements, "BEGIN { push \@INC, '.' }" if defined $ENV{PERL_USE_UNSAFE_INC} && $ENV{PERL_USE_UNSAFE_INC} eq '1';    # as perl reads it
    for (grep { $_->[0] eq 'M' || $_->[0] eq 'm' } @switches) {
        my ($letter, $value) = @$_;
        my ($no, $module, $args) = $value =~ /\A(-?)([^=]+)(?:=(.*))?\z/s;
        push @statements, ($no ? 'no' : 'use') . " $module"
            . (defined $args ? " split(/,/, q\0$args\0)" : $letter eq 'm' ? ' ()' : '') . ';';
    }
    # -E: the features of this interpreter's version, as perl's -E enables them.
    if (grep { $_->[0] eq 'E' } @switches) {
        my ($version) = MOX::Program::fact('version') =~ /\A(\d+\.\d+)/;
        push @statements, "use feature ':$version';";
    }
    return @statements ? "#line 0\n@statements\n" : '';
}

# A packed program named as the script (as "exec $^X, $0, @ARGV" restarts
# one) runs as itself with the arguments: its Perl is inside it, not its
# text. It takes none of perl's switches. The host tells a packed file by
# its payload.
sub run_if_packed {
    my ($name, @switches) = @_;
    return unless defined &Internals::MOX::PAYLOAD && -f $name && open my $in, '<', $name;
    my (undef, $end) = Internals::MOX::PAYLOAD(fileno $in);
    close $in;
    return unless defined $end;
    usage_error("$name is a packed program: it takes no switches of perl's") if @switches;
    my $program = $name =~ m{/} ? $name : "./$name";
    exec { $program } $program, @ARGV;
    die "Can't exec \"$name\": $!\n";
}

# -x[DIR]: the script is what follows text that is not Perl, from its
# "#!...perl" line on (line 1); perl then changes to DIR. (Its data line, if
# any, then ends the program without a DATA handle.)
sub perl_part {
    my ($text, @switches) = @_;
    $text =~ s/\A.*?(?=^#![^\n]*(?:perl|PERL))//ms or die "No Perl script found in input\n";
    my ($dir) = map { $_->[1] } grep { $_->[0] eq 'x' } @switches;
    chdir $dir or die "Can't chdir to $dir: $!\n" if length $dir;
    return $text;
}

# The program's text: -e/-E lines joined, or the script's (the standard
# input for "-"), wrapped in the loop -n or -p asks for.
sub program_of {
    my (@switches) = @_;
    my @code = map { $_->[1] } grep { $_->[0] eq 'e' || $_->[0] eq 'E' } @switches;
    my ($name, $path, $text);
    if (@code) {
        ($name, $text) = ('-e', join("\n", @code) . "\n");
    } else {
        $name = @ARGV ? shift @ARGV : '-';
        my $in;
        if ($name eq '-') { $in = \*STDIN }
        else {
            run_if_packed($name, @switches);
            open $in, '<', $name or die "Can't open perl script \"$name\": $!\n";
            $path = $name;
        }
        $text = do { local $/; <$in> };
        $text = '' unless defined $text;
    }
    ($text, $path) = (perl_part($text, @switches), undef) if grep { $_->[0] eq 'x' } @switches;
    my %loop = map { ($_->[0] => $_->[1]) } grep { $_->[0] =~ /\A[nplaF]\z/ } @switches;
    $loop{a} = '' if exists $loop{F};    # -F implies -a, and -a -n
    if (exists $loop{n} || exists $loop{p} || exists $loop{a}) {
        # with -l the lines are chomped as they are read; -a splits them
        my $pattern = !exists $loop{F} ? "' '" : $loop{F} =~ m{\A([/'"]).*\1\z}s ? $loop{F} : "/$loop{F}/";
        $text = "LINE: while (defined(\$_ = readline ARGV)) {\n" . (exists $loop{l} ? 'chomp;' : '')
              . (exists $loop{a} ? "our \@F = split($pattern, \$_, 0);" : '') . "$text;\n}"
              . (exists $loop{p} ? " continue { die \"-p destination: \$!\\n\" unless print \$_ }\n" : "\n");
    }
    return ($name, $path, $text);
}

# Builds the hand-over and raises it, as MOX::_run_member does for a member.
sub run_command_line {
    my @switches = switches_of_command_line();
    my ($name, $path, $text) = program_of(@switches);
    # The switches the program's compilation honours, and its own #! line's.
    my @honoured = grep { $_->[0] =~ /\A[wl0sC]\z/ } @switches;
    if ($text =~ /\A(?:\xEF\xBB\xBF)?(#![^\n]*perl\S*[ \t]+-[^\n]*)/) {
        push @honoured, grep { $_->[0] =~ /\A[wl0sC]\z/ } @{ MOX::Switches::of_line($1) };
    }
    # $0 names the script; the host sets it as perl's own start does, which
    # leaves the process its name and command line ("perl script").
    defined &Internals::MOX::SCRIPT_NAME ? Internals::MOX::SCRIPT_NAME($name) : ($0 = $name);
    $MOX::Program::HandOver = { name => $name, path => $path, content => $text, switches => \@honoured,
                       prelude => prelude_of(@switches) };
    die $MOX::Program::HandOver;
}

1;

__END__

=head1 NAME

MOX::AsPerl - a packed file run as its own interpreter

=cut
