package MOX::Switches;
# Interpreter switches on a script's "#!" line, which the interpreter honours
# only for the program it was started with: read here so that a packed
# program, compiled as a file inside the bootstrap, behaves the same.
use strict;

my %letter_bits = (I => 1, O => 2, E => 4, S => 7, i => 8, o => 16, D => 24, A => 32, L => 64, a => 256);

# The switches of a "#!" line that names perl: a list of [letter, value].
sub of_line {
    my ($line) = @_;
    return [] unless defined $line && $line =~ /\A(?:\xEF\xBB\xBF)?#!.*?perl\S*[ \t]*([^\r\n]*)/;
    my @switches;
    for my $cluster (split ' ', $1) {
        last unless $cluster =~ s/\A-//;
        push @switches, take_switch($cluster) while length $cluster;
    }
    return \@switches;
}

# The first switch of a cluster of them ("lane" of "-lane"), taken off it:
# [letter, value], as perl reads them: -l takes up to three octal digits
# (four from a 0), -0 up to three after the 0 or "x" and hex digits to the
# end, -C digits or letters, and the switches with an argument the rest.
sub take_switch {
    my $switch = $_[0] =~ s/\AC([0-9]+|[IOESioDALa]*)//          ? ['C', $1]
               : $_[0] =~ s/\Al(0[0-7]{0,3}|[0-7]{1,3}|)//         ? ['l', $1]
               : $_[0] =~ s/\A0(x[0-9A-Fa-f]+\z|[0-7]{0,3})//       ? ['0', $1]
               : $_[0] =~ s/\A([MmIFxdDieE])(.*)\z//s              ? [$1, $2]
               : $_[0] =~ s/\A(.)//s                                ? [$1, '']
               :                                                     ();
    return $switch;
}

# Where a program's own __END__ or __DATA__ line is: (token, start, end)
# as offsets in the text, or nothing. The interpreter sees no token inside
# a documentation block (from a line of "=" and a letter to "=cut") or
# inside a here-document's text. A here-document is recognised by its
# "<<TAG", "<<\"TAG\"", "<<'TAG'" or "<<~TAG" opener; a "<<" that only looks
# like one at worst leaves the token unfound, and the program then runs
# without its DATA handle.
sub data_token {
    my ($code) = @_;
    my ($pod, @pending) = (0);
    while ($code =~ /^([^\n]*)(?:\n|\z)/mg) {
        my ($line, $start, $end) = ($1, $-[0], $+[0]);
        last if $start == length $code;
        if (@pending) {
            (my $text = $line) =~ s/\r\z//;
            $text =~ s/\A[ \t]*// if $pending[0][1];
            shift @pending if $text eq $pending[0][0];
            next;
        }
        if ($pod) { $pod = 0 if $line =~ /\A=cut\b/; next }
        if ($line =~ /\A=[A-Za-z]/) { $pod = $line !~ /\A=cut\b/; next }
        return ($1, $start, $end) if $line =~ /\A(__(?:END|DATA)__)[ \t\r]*\z/;
        (my $statement = $line) =~ s/(?:\A|\s)#.*//;
        while ($statement =~ /<<(~?)(?:"([^"\n]*)"|'([^'\n]*)'|([A-Za-z_]\w*))/g) {
            push @pending, [defined $2 ? $2 : defined $3 ? $3 : $4, $1];
        }
    }
    return;
}

sub of_script {
    my ($file) = @_;
    open my $in, '<', $file or return [];
    return of_line(scalar <$in>);
}

# The switches a packed program cannot honour, as written ("-T").
sub unsupported {
    my ($switches) = @_;
    return map { "-$_->[0]$_->[1]" } grep { $_->[0] !~ /\A[wl0sC]\z/ } @$switches;
}

# The switches the interpreter must also be given on its command line to
# compile the script (it refuses -C on a #! line otherwise), as written.
sub for_command_line {
    my ($switches) = @_;
    return map { "-$_->[0]$_->[1]" } grep { $_->[0] eq 'C' } @$switches;
}

# Source text put before the program: what acts at its compile time.
sub prologue {
    my ($switches) = @_;
    my $text = '';
    for (@$switches) {
        my ($letter, $value) = @$_;
        $text .= "BEGIN { \$^W = 1 }\n" if $letter eq 'w';
        $text .= "BEGIN { \${^OPEN} = \":utf8\\0:utf8\" }\n" if $letter eq 'C' && unicode_bits($value) & 24;
    }
    return $text;
}

# What acts when the program starts: record separators, switch arguments,
# Unicode on the standard handles and the arguments.
sub apply {
    my ($switches) = @_;
    for (@$switches) {
        my ($letter, $value) = @$_;
        if ($letter eq '0') {
            $/ = $value =~ /\Ax/ ? chr(hex substr($value, 1)) : $value eq '' ? "\0"
               : oct($value) >= 0400 ? undef : oct($value) == 0 ? '' : chr(oct $value);
        } elsif ($letter eq 'l') {
            $\ = length $value ? chr(oct $value) : defined $/ && $/ eq '' ? "\n\n" : $/;
        } elsif ($letter eq 's') {
            switch_arguments();
        } elsif ($letter eq 'C') {
            my $bits = unicode_bits($value);
            next if $bits & 64 && !grep { defined && /UTF-?8/i } @ENV{qw(LC_ALL LC_CTYPE LANG)};
            binmode STDIN, ':utf8' if $bits & 1;
            binmode STDOUT, ':utf8' if $bits & 2;
            binmode STDERR, ':utf8' if $bits & 4;
            # Unless PERL_UNICODE had them decoded already.
            utf8::decode($_) for $bits & 32 && !(${^UNICODE} & 32) ? @ARGV : ();
        }
    }
}

sub unicode_bits {
    my ($value) = @_;
    return $value if $value =~ /\A[0-9]+\z/;
    $value = 'SDL' if $value eq '';
    my $bits = 0;
    $bits |= $letter_bits{$_} for split //, $value;
    return $bits;
}

# -s: leading "-name" and "-name=value" arguments set $main::name; "--"
# ends them and is removed.
sub switch_arguments {
    no strict 'refs';
    while (@ARGV && $ARGV[0] =~ /\A-(.+)\z/s) {
        my $switch = $1;
        shift @ARGV;
        last if $switch eq '-';
        my ($name, $value) = $switch =~ /\A([^=]*)(?:=(.*))?\z/s;
        ${"main::$name"} = defined $value ? $value : 1;
    }
}

1;

__END__

=head1 NAME

MOX::Switches - the "#!" line switches of a packed program

=cut
