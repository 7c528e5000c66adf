# JSON::MaybeXS chooses its back end at run time; JSON::XS loads a module while it boots.
use strict;
use warnings;
use JSON::MaybeXS;
use JSON::XS ();
print JSON::MaybeXS->new(canonical => 1)->encode({z => 1, a => [JSON::MaybeXS::true]}), " ", JSON::XS->new->encode([1]), "\n";
