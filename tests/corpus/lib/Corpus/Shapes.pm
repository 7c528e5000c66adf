package Corpus::Shapes;
# Loads a shape class by a name that no constant of the code shows.
use strict;
use warnings;
sub make {
    my ($kind) = @_;
    my $class = join '::', __PACKAGE__ =~ s/s\z//r, ucfirst $kind;
    (my $file = "$class.pm") =~ s{::}{/}g;
    require $file;
    return $class->new;
}
1;
