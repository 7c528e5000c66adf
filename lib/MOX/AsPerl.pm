package MOX::AsPerl;
# The packed file started as its own interpreter ($^X, a link named "perl"
# to it in the private directory): perl's command line, run with the packed
# program's modules and nothing of the machine's. The program it names (a
# script, "-" for the standard input, or -e code) is handed over as the
# packed program itself would be, so it runs as the main program.
use strict;

my %takes_value = map { $_ => 1 } qw(e E M m I F);
my %plain = map { $_ => 1 } qw(w l n p s a);

sub usage_error { die "perl (packed): $_[0]\n" }

# The switches of @ARGV up to the program: [letter, value] each; -e code
# and the script are left to the caller.
sub switches_of_command_line {
    my @switches;
    while (@ARGV && $ARGV[0] =~ /\A-(.+)\z/s) {
        my $cluster = $1;
        shift @ARGV;
        last if $cluster eq '-';
        while (length $cluster) {
            my $letter = substr($cluster, 0, 1, '');
            if ($takes_value{$letter}) {
                my $value = length $cluster ? $cluster : shift @ARGV;
                usage_error("no argument for -$letter") unless defined $value;
                push @switches, [$letter, $value];
                last;
            } elsif ($letter eq '0') {
                $cluster =~ s/\A([0-7]*|x[0-9A-Fa-f]*)//;
                push @switches, ['0', $1];
            } elsif ($plain{$letter}) {
                push @switches, [$letter, ''];
            } else {
                usage_error("the switch -$letter is not supported");
            }
        }
    }
    return @switches;
}

# Source text for what acts before the program: -M, -m, -I, -E.
sub prelude_of {
    my (@switches) = @_;
    my $text = '';
    for (@switches) {
        my ($letter, $value) = @$_;
        if ($letter eq 'I') { $text .= "BEGIN { unshift \@INC, q\0$value\0 }\n" }
        elsif ($letter eq 'M' || $letter eq 'm') {
            my ($no, $module, $args) = $value =~ /\A(-?)([^=]+)(?:=(.*))?\z/s;
            $text .= ($no ? 'no' : 'use') . " $module"
                   . (defined $args ? " split(/,/, q\0$args\0)" : $letter eq 'm' ? ' ()' : '') . ";\n";
        }
        elsif ($letter eq 'E') { $text .= "use feature ':all';\n" }
    }
    return $text;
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

# Builds the hand-over and raises it, as MOX::run_member does for a member.
sub run_command_line {
    my @switches = switches_of_command_line();
    my ($name, $path, $text) = program_of(@switches);
    # The switches the program's compilation honours, and its own #! line's.
    my @honoured = grep { $_->[0] =~ /\A[wl0s]\z/ } @switches;
    if ($text =~ /\A(#![^\n]*perl\S*[ \t]+-[^\n]*)/) {
        require MOX::Switches;
        push @honoured, grep { $_->[0] =~ /\A[wl0sC]\z/ } @{ MOX::Switches::of_line($1) };
    }
    require MOX::Switches if @honoured;
    # $0 names the script; the host sets it as perl's own start does, which
    # leaves the process its name and command line ("perl script").
    defined &Internals::MOX::SCRIPT_NAME ? Internals::MOX::SCRIPT_NAME($name) : ($0 = $name);
    $MOX::HandOver = { name => $name, path => $path, content => $text, switches => \@honoured,
                       prelude => prelude_of(@switches) };
    die $MOX::HandOver;
}

1;

__END__

=head1 NAME

MOX::AsPerl - a packed file run as its own interpreter

=cut
