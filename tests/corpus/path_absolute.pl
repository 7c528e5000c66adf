# A file loaded by its absolute path (as grog loads
# /usr/lib/groff/grog/subs.pl): carried, and found where the machine has no
# such file (where no interpreter is installed, its directories are gone).
use strict;
use warnings;
no warnings "once";
do "/usr/lib/x86_64-linux-gnu/perl/5.36/Config_git.pl" or die "not loaded: $@ $!";
print $Config::Git_Data =~ /^git_branch=/m ? "git data\n" : "none\n";
