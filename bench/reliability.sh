#!/bin/sh
# The reliability and security suite at its full counts; prints one table:
# scenario, trials, passed, and what a failure looked like.
set -e
cd "$(dirname "$0")/.."
export MOX_BUILD_DIR=$(realpath "${MOX_BUILD_DIR:-build}")
exec perl -Itests/lib -Ilib -MReliability=scenarios,print_table -e '
  my @rows;
  for my $s (scenarios(1)) {
    my ($name, $code) = @$s;
    next if $ENV{MOX_RELIABILITY_ONLY} && $name !~ /$ENV{MOX_RELIABILITY_ONLY}/;
    print STDERR "running $name...\n";
    push @rows, $code->();
  }
  print_table(@rows);
  exit(grep({ $_->{passed} != $_->{trials} } @rows) ? 1 : 0);'
