package MOX::Filter::PodStrip;
# Removes documentation blocks from a source text and puts line directives in
# their place, so the interpreter reports the original line numbers. Only
# blocks the interpreter itself would skip go: a line that looks like
# documentation inside a string or a here-document is data and stays.
use strict;
use base 'MOX::Filter';

# A block's first line: "=" and a letter; "=cut" lines close one.
my $opening = qr/^=(?!cut(?![A-Za-z]))[A-Za-z]/;

sub apply {
    my ($self, $ref, $filename) = @_;
    my $data = '';
    $data = $1 if $$ref =~ s/^(__DATA__(?:\r?\n|\z).*)\z//ms;
    my ($counter, $found) = (1);
    if ($$ref =~ /\A=[A-Za-z]/) {
        # (a scan that names no block here gave up on the text)
        $found = openings("\n$$ref");
        ($$ref, $counter) = ("\n$$ref", 0) if $found->{1};
    }
    $$ref = strip($$ref, $counter, $found || openings($$ref));
    if (defined $filename && length $filename) {
        $$ref = qq{#line 1 "$filename"\n$$ref};
        $$ref =~ s/\A#line 1 ("[^\n]*")\n(#![^\n]*\n)/$2#line 2 $1\n/ if index($filename, "\n") < 0;
    }
    if (length $data) {
        $$ref .= "\n" if length $$ref && $$ref !~ /\n\z/;
        $$ref .= $data;
    }
    return $ref;
}

sub is_cut { $_[0] =~ /^=cut(?![A-Za-z])/ }

# The main pass over whole lines: each piece (code, block, terminator and its
# line end) becomes its code and a "#line N" directive. Pieces end only at
# the lines the scan found.
sub strip {
    my ($text, $counter, $found) = @_;
    my @lines = $text =~ /([^\n]*\n|[^\n]+)/g;
    my ($offset, %marked) = (0);
    for my $n (0 .. $#lines) {
        $marked{$n} = 1 if $found->{$offset};
        $offset += length $lines[$n];
    }
    my ($out, $i, $after_closing) = ('', 0, 0);
    while ($i < @lines) {
        my $j = $i;
        my $final_line_end = '';
        unless ($after_closing && $marked{$i}) {
            # The code ends at a line end followed by a block, a closing
            # line or the end of the text; without one no piece forms.
            my $ended = 0;
            while ($j < @lines && $lines[$j] =~ /\n\z/) {
                $j++;
                if ($j == @lines || $marked{$j}) { $ended = 1; last }
                if ($j == $#lines && $lines[$j] =~ /\A\r?\n\z/) { $final_line_end = $lines[$j]; $ended = 1; last }
            }
            last unless $ended;
        }
        my $piece = join '', @lines[$i .. $j - 1];
        my $code = $piece;
        my $k = $j;
        my ($line_end, $rest) = ('', undef);
        if ($final_line_end ne '') {
            $line_end = $final_line_end;
            $piece .= $final_line_end;
            $k = @lines;
        } else {
            if ($k < @lines && $marked{$k} && $lines[$k] =~ $opening) {
                $piece .= $lines[$k++];
                $piece .= $lines[$k++] while $k < @lines && !is_cut($lines[$k]);
            }
            if ($k < @lines) {    # a closing line
                my ($term, $after, $end) = $lines[$k] =~ /\A(=cut[ \t]*)(.*?)(\r?\n)?\z/s;
                $end = '' unless defined $end;
                if ($after eq '') {
                    $line_end = $end;
                    $piece .= $term . $end;
                    $k++;
                } else {
                    $piece .= $term;
                    $rest = $after . $end;
                }
            }
        }
        $counter += ($piece =~ tr/\n//);
        $out .= $code . "#line $counter" . $line_end;
        if (defined $rest) {
            $lines[$k] = $rest;
            $after_closing = 0;
        } else {
            $after_closing = $line_end ne '' && $k <= @lines;
        }
        $i = $k;
    }
    return $out . join('', @lines[$i .. $#lines]);
}

my $pod_command = qr/=(?:pod|head\d|over|item|back|begin|end|for|encoding|cut)(?![A-Za-z0-9_])/;
my $closing = qr/^=cut(?![A-Za-z])/m;
my %pairs = ('(' => ')', '[' => ']', '{' => '}', '<' => '>');
# Words after which a term is expected (so "/" starts a pattern).
my %term_follows = map { $_ => 1 } qw(
    and or not xor if unless while until elsif foreach for return split grep map join print printf say push
    unshift x lt gt le ge eq ne cmp when defined ref scalar lc uc die warn eval do sort reverse keys values
    chomp chop chdir unlink wantarray local my our state);
my $operator = qr{<=>|\*\*=?|\.\.\.?|&&=?|\|\|=?|//=?|<<=?|>>=?|[=!]~|[-+*/.%&|^<>=!]=|=>|\+\+|--|[=!~<>+\-*/.%&|^?:,\\]};
my %quote_op = map { $_ => 1 } qw(q qq qw qr m s tr y);
# Kinds of token after which a term is expected.
my %term_after = map { $_ => 1 } qw(start op open brace_open);

# openings(TEXT): a hash whose keys are the offsets of the lines that open a
# block (or, for "=cut", would open one), in the code before __DATA__;
# after __END__ the interpreter reads nothing, and every such line counts.
sub openings {
    my ($text) = @_;
    my %open;
    my $state = { prev => 'start', depth => 0, heredocs => [] };
    pos($text) = 0;
    my $line_start = 1;
    while (1) {
        if ($line_start) {
            $line_start = 0;
            if (@{ $state->{heredocs} }) {
                heredoc_bodies(\$text, $state) or return {};
                $line_start = 1;
                next;
            }
            my $at = pos($text);
            if ($text =~ /\G(?==[A-Za-z])/gc) {
                # (one the interpreter may read otherwise: the scan is unsure of the text)
                return {} unless opens_here(\$text, $state->{prev});
                $open{$at} = 1;
                skip_block(\$text) or last;
                $line_start = 1;
                next;
            }
            if ($state->{prev} eq 'start' && $text =~ /\Gformat\b[^\n]*=[ \t]*\r?\n/gc) {
                $text =~ /\G(?:[^\n]*\n)*?\.[ \t]*\r?(?:\n|\z)/gc or return {};
                $line_start = 1;
                next;
            }
        }
        last if pos($text) >= length $text;
        my $token = next_token(\$text, $state);
        return {} unless defined $token;
        if ($token eq "\n") { $line_start = 1; next }
        if ($token eq '__DATA__' || $token eq '__END__') {
            return {} if $state->{depth};
            last if $token eq '__DATA__';
            $open{$-[0]} = 1 while $text =~ /^=[A-Za-z]/mgc;
            return \%open;
        }
    }
    return {} if $state->{depth} || @{ $state->{heredocs} };
    return \%open;
}

# A line of "=" and a letter opens a block at a statement's start. After a
# brace (a block's start or end, or an anonymous hash's or a subscript's)
# only a documentation command counts; after a bare word the text compiles
# neither way.
sub opens_here {
    my ($text, $prev) = @_;
    return 1 if $prev eq 'start' || $prev eq 'word';
    return ($prev eq 'brace' || $prev eq 'brace_open') && $$text =~ /\G$pod_command/;
}

# Past the block's closing line (false at the end of the text).
sub skip_block {
    my ($text) = @_;
    $$text =~ /\G[^\n]*\n?/gc;
    return 0 unless $$text =~ /$closing/gc;
    $$text =~ /\G[^\n]*\n?/gc;
    return 1;
}

# The bodies of the here-documents named on the line just ended.
sub heredoc_bodies {
    my ($text, $state) = @_;
    while (my $doc = shift @{ $state->{heredocs} }) {
        my ($terminator, $indented) = @$doc;
        my $space = $indented ? '[ \t]*' : '';
        $$text =~ /\G(?:[^\n]*\n)*?$space\Q$terminator\E\r?(?:\n|\z)/gc or return 0;
    }
    return 1;
}

# The next token of code; its kind goes into $state->{prev}. Undef where a
# string or pattern does not end. Chosen by its first character.
sub next_token {
    my ($text, $state) = @_;
    $$text =~ /\G[ \t\r\f]+/gc;
    my $c = substr($$text, pos($$text), 1);
    if ($c eq "\n" || $c eq '#') {
        $$text =~ /\G#?[^\n]*\n?/gc;
        $state->{new_line} = 1;
        return "\n";
    }
    # (a line that starts after a closing brace starts a statement, as a
    # block's end is the common case)
    my $term = $term_after{ $state->{prev} } || $state->{prev} eq 'brace' && $state->{new_line};
    return word($text, $state) if $c =~ /[A-Za-z_]/;
    return variable($text, $state, $term) if $c eq '$' || $c eq '@' || $term && ($c eq '%' || $c eq '&' || $c eq '*');
    if (index(';{}()[]', $c) >= 0) {
        pos($$text)++;
        return set($state, 'start') if $c eq ';';
        if ($c eq '{' || $c eq '(' || $c eq '[') { $state->{depth}++; return set($state, $c eq '{' ? 'brace_open' : 'open') }
        return undef if --$state->{depth} < 0;
        return set($state, $c eq '}' ? 'brace' : 'term');
    }
    if ($c eq '"' || $c eq "'" || $c eq '`') {
        pos($$text)++;
        return delimited($text, $c, $state) ? set($state, 'term') : undef;
    }
    return set($state, 'number') if $$text =~ /\G(?:0[xXbB][\da-fA-F_]+|\d[\d_]*(?:\.(?!\.)[\d_]*)?(?:[eE][+-]?\d+)?)/gc;
    if ($c eq '<') {
        return heredoc($text, $state) if $$text =~ /\G<<(~?)(?:([A-Za-z_]\w*)|[ \t]*(["'`])((?:[^\\\n]|\\.)*?)\3|\\([A-Za-z_]\w*))/gc;
        if ($term && $$text =~ /\G<[\$\w:*.\/~-]*>/gc) { return set($state, 'term') }
    }
    if ($c eq '/' && $term) {
        pos($$text)++;
        delimited($text, '/', $state) or return undef;
        $$text =~ /\G[a-z]*/gc;
        return set($state, 'term');
    }
    return set($state, 'arrow') if $$text =~ /\G->/gc;
    return set($state, 'dash') if $$text =~ /\G-(?=[A-Za-z])/gc;
    return set($state, 'op') if $$text =~ /\G$operator/gc;
    $$text =~ /\G./gcs;
    return set($state, 'op');
}

# A here-document's opener (just matched): its body comes after this line.
# After a number, "<<" and a word is a shift.
sub heredoc {
    my ($text, $state) = @_;
    my ($indented, $word) = ($1, defined $2 ? $2 : defined $4 ? $4 : $5);
    if ($state->{prev} ne 'number' || defined $3 || $indented) {
        push @{ $state->{heredocs} }, [$word, $indented];
        return set($state, 'term');
    }
    pos($$text) = $-[0] + 2;
    return set($state, 'op');
}

# A word: a quote-like operator with its parts, a sub's name and
# prototype, a method, a keyword that a term follows, or a bare word.
sub word {
    my ($text, $state) = @_;
    $$text =~ /\G((?:[A-Za-z_]\w*)(?:::\w+)*(?:::)?)/gc;
    my $word = $1;
    return $word if $word eq '__END__' || $word eq '__DATA__';
    my $prev = $state->{prev};
    if ($quote_op{$word} && $prev ne 'arrow' && $prev ne 'sub' && $prev ne 'dash'
        && $prev ne 'sigil' && !($prev eq 'brace_open' && $$text =~ /\G\s*\}/)
        && $$text !~ /\G\s*=>/ && $$text =~ /\G\s*([^\w\s#=]|=(?!>)|#(?<=\S#))/gc) {
        quote_op($text, $word, $1, $state) or return undef;
        return set($state, 'term');
    }
    if ($word eq 'sub' && $prev ne 'arrow' || $prev eq 'sub') {
        # a prototype is no code ("$)" there is no variable)
        $$text =~ /\G\s*\([\s\$\@%&*;\\\[\]+_]*\)/gc;
        return set($state, $word eq 'sub' ? 'sub' : 'term');
    }
    return set($state, 'term') if $prev eq 'arrow' || $prev eq 'sigil';
    return set($state, $term_follows{$word} ? 'op' : 'word');
}

# A variable: the sigil ($, @, and where a term is expected %, & and *),
# then a name, a special variable or a block.
sub variable {
    my ($text, $state, $term) = @_;
    return set($state, 'term') if $$text =~ /\G\$\$(?![\$\{\w:^])/gc;
    if ($$text =~ /\G(?:\$#|[\$\@%&*])(?:\$+)?(?=[\$\{\w:^])/gc) {
        return set($state, 'sigil') if $$text =~ /\G(?=[A-Za-z_])/;
        return set($state, 'term') if $$text =~ /\G(?:\^\w|::\w+(?:::\w+)*|\d+)/gc;
        return set($state, 'op');
    }
    return set($state, 'term') if $$text =~ /\G\$(?:[^\s\w{]|\{\^\w+\})/gc;
    pos($$text)++;
    return set($state, $term ? 'term' : 'op');
}

sub set { $_[0]{new_line} = 0; $_[0]{prev} = $_[1]; return $_[1] }

# A quote-like operator after its word: one delimited part, two for s, tr
# and y (a bracketed second part after its own opening, perhaps after
# space and comments), then the modifiers.
sub quote_op {
    my ($text, $word, $open, $state) = @_;
    delimited($text, $open, $state) or return 0;
    if ($word eq 's' || $word eq 'tr' || $word eq 'y') {
        if ($pairs{$open}) {
            $$text =~ /\G(?:\s|#[^\n]*\n)*(\S)/gc or return 0;
            delimited($text, $1, $state) or return 0;
        } else {
            delimited($text, $open, $state) or return 0;
        }
    }
    $$text =~ /\G[a-zA-Z]*/gc;
    return 1;
}

# Past the closing delimiter of a part that opened with $open (nested for
# brackets). A part that runs over a line end while here-documents wait
# for it is beyond this lexer.
sub delimited {
    my ($text, $open, $state) = @_;
    my $close = $pairs{$open} || $open;
    my $start = pos($$text);
    my $depth = 1;
    if ($close eq $open) {
        $$text =~ /\G(?:[^\\\Q$close\E]++|\\.)*+\Q$close\E/gcs or return 0;
    } else {
        while ($depth) {
            $$text =~ /\G(?:[^\\\Q$open$close\E]++|\\.)*+([\Q$open$close\E])/gcs or return 0;
            $depth += $1 eq $open ? 1 : -1;
        }
    }
    return 0 if @{ $state->{heredocs} } && substr($$text, $start, pos($$text) - $start) =~ /\n/;
    return 1;
}

1;

__END__

=head1 NAME

MOX::Filter::PodStrip - strip documentation, keep line numbers

=head1 SYNOPSIS

    MOX::Filter::PodStrip->new->apply(\$text, 'lib/Foo.pm');

=cut
