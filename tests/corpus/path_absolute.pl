# A file loaded by its absolute path (as grog loads its subs.pl): carried,
# and found where the machine has no such file (where no interpreter is
# installed, its module directories are gone).
use strict;
use warnings;
my $locale = do "/usr/share/perl5/auto/share/dist/DateTime-Locale/fr.pl" or die "not loaded: $@ $!";
print "$locale->{name}\n";
