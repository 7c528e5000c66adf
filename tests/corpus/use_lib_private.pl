# The script's "use lib" names ../lib beside it: in a packed program that
# is the archive's own tree, and a native module loads as it does without.
use strict;
use warnings;
use File::Basename qw(dirname);
use Cwd qw(realpath);
use lib dirname(realpath __FILE__) . '/../lib';
use Term::ReadKey ();
print defined &Term::ReadKey::GetTerminalSize ? "loaded\n" : "not loaded\n";
