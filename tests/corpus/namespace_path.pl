# A module file named by a path with a constant namespace: the modules
# below Time/ are carried.
use strict;
use warnings;
my $which = join '', 'gm', 'time';
require "Time/$which.pm";
print Time::gmtime::gmtime(86400 * 400)->year, "\n";
