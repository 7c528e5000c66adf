sub helped { 'helped' }
require "./paths/nested.pl";
1;
