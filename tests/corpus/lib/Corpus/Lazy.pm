package Corpus::Lazy;
use strict;
sub hello { 'lazy hello' }
1;
