package Corpus::Plugin::Two;
sub name { 'two' }
1;
