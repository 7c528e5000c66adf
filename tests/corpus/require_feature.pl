# Plain requires of pragmas and files by name, also where they do not start a line.
use strict; use warnings;
require feature; feature->import('say');
my $ok = eval { require Text::Wrap; 1 }; eval "require Text::Abbrev; 1" or die $@;
require "Text/Tabs.pm";
print Text::Wrap::wrap('', '', 'a b c'), " ", join(',', sort keys %{ Text::Abbrev::abbrev('ab') }), " ", Text::Tabs::expand("a\tb"), "\n";
