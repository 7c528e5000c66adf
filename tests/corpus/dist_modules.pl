# A module of the script's own module directory loads a sibling by a name
# computed at run time: the directory's modules come together.
use strict;
use warnings;
use FindBin;
use lib "$FindBin::Bin/lib";
use Corpus::Shapes;
print Corpus::Shapes::make('circle')->name, "\n";
