#!/usr/bin/perl -w
# -w on the #! line: the packed program warns as plain perl does.
my $x;
my $y = "value: " . $x;
print "done\n";
