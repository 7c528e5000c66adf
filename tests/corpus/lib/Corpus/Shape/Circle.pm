package Corpus::Shape::Circle;
use strict;
sub new { bless {}, shift }
sub name { 'circle' }
1;
