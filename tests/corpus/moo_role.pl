# A Moo class consuming a Moo role: imports must not be replayed in the trace.
use strict;
use warnings;
package Greets { use Moo::Role; sub greet { 'hello ' . $_[0]->name } }
package Person { use Moo; with 'Greets'; has name => (is => 'ro', required => 1) }
package main;
print Person->new(name => 'ann')->greet, "\n";
