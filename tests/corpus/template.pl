# Template Toolkit loads its parts (parser, stash, filters, plugins) by name.
use strict;
use warnings;
use Template;
my $tt = Template->new;
$tt->process(\"[% USE String('ab') %][% String.upper %] [% list.join(',') | upper %] [% 'x' | repeat(3) %]\n", { list => ['a', 'b'] })
    or die $tt->error;
