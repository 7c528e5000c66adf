# Module::Pluggable finds its plugins by a namespace search.
use strict;
use warnings;
use FindBin;
use lib "$FindBin::Bin/lib";
use Corpus;
print join(' ', sort map { $_->name } Corpus->plugins), "\n";
