# A class name joined from a namespace and a computed part, then required.
use strict;
use warnings;
my $algo = join '', 'M', 'D5';
my $class = 'Digest::' . $algo;
eval "require $class; 1" or die $@;
print $class->new->add('abc')->hexdigest, "\n";
