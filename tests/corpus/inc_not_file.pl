# A module entry in %INC that names no file.
use strict;
use warnings;
BEGIN { $INC{'Fake/Module.pm'} = '(set by inc_not_file.pl)'; }
use JSON::PP ();
print JSON::PP->new->canonical->encode({b => 1, a => [1, 2]}), "\n";
