package MOX::Filter::PodStrip;
# Removes documentation blocks from a source text and puts line directives in
# their place, so the interpreter reports the original line numbers.
use strict;
use base 'MOX::Filter';

# The interpreter starts a documentation block at any line that begins with
# "=" and a letter; "=cut" lines close one.
my $opening = qr/^=(?!cut)[A-Za-z]/;

sub apply {
    my ($self, $ref, $filename) = @_;
    my $data = '';
    $data = $1 if $$ref =~ s/^(__DATA__(?:\r?\n|\z).*)\z//ms;
    my $counter = 1;
    if ($$ref =~ /\A=[A-Za-z]/) {
        $$ref = "\n$$ref";
        $counter = 0;
    }
    $$ref = strip($$ref, $counter);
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

sub is_cut { $_[0] =~ /^=cut/ }

# The main pass over whole lines: each piece (code, block, terminator and its
# line end) becomes its code and a "#line N" directive.
sub strip {
    my ($text, $counter) = @_;
    my @lines = $text =~ /([^\n]*\n|[^\n]+)/g;
    my ($out, $i, $after_closing) = ('', 0, 0);
    while ($i < @lines) {
        my $j = $i;
        my $final_line_end = '';
        unless ($after_closing && ($lines[$i] =~ $opening || is_cut($lines[$i]))) {
            # The code ends at a line end followed by a block, a closing
            # line or the end of the text; without one no piece forms.
            my $ended = 0;
            while ($j < @lines && $lines[$j] =~ /\n\z/) {
                $j++;
                if ($j == @lines || $lines[$j] =~ $opening || is_cut($lines[$j])) { $ended = 1; last }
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
            if ($k < @lines && $lines[$k] =~ $opening) {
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

1;

__END__

=head1 NAME

MOX::Filter::PodStrip - strip documentation, keep line numbers

=head1 SYNOPSIS

    MOX::Filter::PodStrip->new->apply(\$text, 'lib/Foo.pm');

=cut
