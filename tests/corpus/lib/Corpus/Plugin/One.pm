package Corpus::Plugin::One;
sub name { 'one' }
1;
