# A loader given a namespace: load_class(NAME, PREFIX) as Plack's, and
# Module::Runtime's use_module with a name built in a string.
use strict;
use warnings;
use Module::Runtime qw(use_module);
sub load_class {
    my ($class, $prefix) = @_;
    $class = "${prefix}::$class" if $prefix;
    (my $file = "$class.pm") =~ s{::}{/}g;
    require $file;
    return $class;
}
my ($abbrev, $memoize) = map { ucfirst lc } qw(ABBREV MEMOIZE);
print load_class($abbrev, 'Text'), "\n";
print use_module("Tie::$memoize"), "\n";
