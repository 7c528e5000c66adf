# DateTime loads time zones and locales by name; locales come from a share directory.
use strict;
use warnings;
use DateTime;
my $dt = DateTime->new(year => 2020, month => 7, day => 1, hour => 12, time_zone => 'Europe/Berlin', locale => 'fr');
print $dt->offset, " ", $dt->month_name, " ", $dt->clone->set_time_zone('Asia/Tokyo')->hour, "\n";
