# A module of the script's own library directory, required only at run time.
use strict;
use warnings;
use FindBin;
use lib "$FindBin::Bin/lib";
my $class = 'Corpus::Lazy';
require Corpus::Lazy;
print $class->hello, "\n";
