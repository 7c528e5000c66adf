# A run-time part inside the last component of a name: "Pod::Text::T$x".
use strict;
use warnings;
my $rest = lc 'ERMCAP';
my $class = "Pod::Text::T$rest";
eval "require $class; 1" or die $@;
print $class, "\n";
