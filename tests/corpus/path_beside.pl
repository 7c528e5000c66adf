# Files loaded by a path from the script's own directory ($FindBin::Bin,
# dirname(__FILE__)): carried beside the script's copy.
use strict;
use warnings;
use FindBin;
use File::Basename qw(dirname);
require "$FindBin::Bin/paths/beside.pl";
my $more = do(dirname(__FILE__) . "/paths/more.pl") or die "no more: $@ $!";
print beside(), " $more\n";
