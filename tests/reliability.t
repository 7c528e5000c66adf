# The reliability and security suite at reduced counts (bench/reliability.sh
# runs the full counts and prints the table).
use strict;
use warnings;
use Test::More;
use FindBin;
use lib "$FindBin::Bin/lib", "$FindBin::Bin/../lib";
use Reliability qw(scenarios print_table);

my $scale = $ENV{MOX_RELIABILITY_SCALE} || 0.1;
my $only = $ENV{MOX_RELIABILITY_ONLY};
for my $scenario (scenarios($scale)) {
    my ($name, $code) = @$scenario;
    next if $only && $name !~ /$only/;
    for my $row ($code->()) {
        is $row->{passed}, $row->{trials}, "$row->{scenario}: $row->{passed}/$row->{trials}"
            or diag "failure: $row->{failure}";
    }
}

done_testing;
