# A module named by a computed string: only running the script shows it (-x).
use strict;
use warnings;
my $name = join '::', 'Time', 'gmtime';
(my $file = "$name.pm") =~ s{::}{/}g;
require $file;
print Time::gmtime::gmtime(86400 * 400)->year, "\n";
