# A table of back ends as literal module names, tried in turn by name.
use strict;
use warnings;
my @backends = qw(No::Such::Backend Text::Abbrev Memoize);
for my $module (@backends) {
    next unless eval "require $module; 1";
    print "using $module\n";
    last;
}
