# Moose native attribute traits: the traits and the accessors they build by name.
package Bag;
use Moose;
has items => (traits => ['Array'], is => 'ro', isa => 'ArrayRef[Str]', default => sub { [] },
              handles => { add => 'push', count => 'count' });
has tally => (traits => ['Counter'], is => 'ro', isa => 'Num', default => 0, handles => { inc => 'inc' });
package main;
my $b = Bag->new; $b->add('x', 'y'); $b->inc; print $b->count, " ", $b->tally, "\n";
