# Files loaded by a path from the current directory (the script's own,
# where such a script is commonly run), one of them loading another so:
# carried, and found where the current directory has no such file.
use strict;
use warnings;
require "./paths/helper.pl";
my $table = do "./paths/table.pl" or die "no table: $@ $!";
our $nested;
print helped(), " $table->{answer} $nested\n";
