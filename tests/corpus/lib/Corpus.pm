package Corpus;
use strict;
use Module::Pluggable require => 1;
1;
