# "use open" needs the encoding layer and loads more than it says.
use strict;
use warnings;
use open qw(:std :encoding(UTF-8));
print "caf\x{e9} \x{263a}\n";
