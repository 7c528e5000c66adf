# A string eval that uses a module below a constant namespace.
use strict;
use warnings;
my $kind = ucfirst lc 'ABBREV';
eval "use Text::$kind; 1" or die $@;
my %table = Text::Abbrev::abbrev(qw(list load));
print join(',', sort keys %table), "\n";
