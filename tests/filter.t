# The documentation-stripping filter: each example text and its exact result.
use strict;
use warnings;
use Test::More;
use FindBin;
use lib "$FindBin::Bin/../lib";
use MOX::Filter;
use MOX::Filter::PodStrip;

my $label = qq{#line 1 "F"\n};
my @cases = (
    ["c1\nc2\n", "${label}c1\nc2\n#line 3"],
    ["c1\nc2\n=head1 X\ntext\n=cut\nc6\n", "${label}c1\nc2\n#line 6\nc6\n#line 7"],
    ["=pod\nabc\n=cut\nc4\n", "${label}\n#line 4\nc4\n#line 5"],
    ["#!perl -w\nc2\n", qq{#!perl -w\n#line 2 "F"\nc2\n#line 3}],
    ["c1\n=pod\na\n=cut\n=pod\nb\n=cut\nc9\n", "${label}c1\n#line 5\n#line 8\nc9\n#line 9"],
    ["c1\nc2\n__DATA__\nd1\n", "${label}c1\nc2\n#line 3\n__DATA__\nd1\n"],
    ["c1\r\n=pod\r\na\r\n=cut\r\nc5\r\n", "${label}c1\r\n#line 5\r\nc5\r\n#line 6"],
    ["c1\nc2", "${label}c1\nc2"],
    ["c1\n=pod\nx\n", "${label}c1\n#line 4"],
    ["c1\n\n", "${label}c1\n#line 3\n"],
    ["c1\n=pod\na\n=cut # note\nc5\n", "${label}c1\n#line 4# note\nc5\n#line 6"],
    ["c1\n=pod\na\n=cut\n=cut\nc6\n", "${label}c1\n#line 5\n#line 6\nc6\n#line 7"],
    ["c1\n=head12 x\nc3\n", "${label}c1\n=head12 x\nc3\n#line 4"],
);
for my $case (@cases) {
    my ($in, $want) = @$case;
    my $text = $in;
    MOX::Filter::PodStrip->new->apply(\$text, 'F');
    (my $name = $in) =~ s/\n/|/g;
    is $text, $want, $name;
}

my $empty = '';
is ${ MOX::Filter->new('PodStrip')->apply(\$empty) }, qq{#line 1 "-e"\n}, 'empty text by reference';
use File::Temp qw(tempfile);
my (undef, $file) = tempfile(UNLINK => 1);
is ${ MOX::Filter->new('PodStrip')->apply($file) }, '', 'empty file by path';

done_testing;
