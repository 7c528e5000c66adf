# Unicode::Collate reads its key tables at run time.
use strict;
use warnings;
use Unicode::Collate;
binmode STDOUT, ':utf8';
print join(' ', Unicode::Collate->new->sort("\x{e9}cole", 'ecole', 'Eagle', 'zebra')), "\n";
