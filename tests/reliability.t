# The reliability and security suite at reduced counts (bench/reliability.sh
# runs the full counts and prints the table). The scenarios run side by side
# and their rows are judged in order.
use strict;
use warnings;
use Test::More;
use FindBin;
use lib "$FindBin::Bin/lib", "$FindBin::Bin/../lib";
use Reliability qw(scenarios print_table);
use PackedRun qw(in_parallel);

my $scale = $ENV{MOX_RELIABILITY_SCALE} || 0.1;
my $only = $ENV{MOX_RELIABILITY_ONLY};
my @scenarios = grep { !$only || $_->[0] =~ /$only/ } scenarios($scale);
my @results = in_parallel(sub { { rows => [$_[0][1]->()] } }, @scenarios);
for my $i (0 .. $#scenarios) {
    my $r = $results[$i];
    fail("$scenarios[$i][0]: $r->{error}") if $r->{error};
    for my $row (@{ $r->{rows} || [] }) {
        is $row->{passed}, $row->{trials}, "$row->{scenario}: $row->{passed}/$row->{trials}"
            or diag "failure: $row->{failure}";
    }
}

done_testing;
