# A module reads a data file of its distribution by path.
use strict;
use warnings;
use LWP::MediaTypes qw(guess_media_type);
print guess_media_type($_), "\n" for qw(a.png b.tar.gz c.svg);
