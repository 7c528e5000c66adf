# A module whose functions are autoloaded from split files.
use strict;
use warnings;
use Clone qw(clone);
my $copy = clone({ a => [1, 2] });
print scalar @{ $copy->{a} }, "\n";
