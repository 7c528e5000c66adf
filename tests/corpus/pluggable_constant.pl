# Module::Pluggable's search path given by constants of the file.
use strict;
use warnings;
use constant FORMATTERS => 'Pod::Text';
our $CHECKERS = 'Pod::Simple';
use Module::Pluggable search_path => [FORMATTERS], sub_name => 'formatters';
Module::Pluggable->import(search_path => $CHECKERS, sub_name => 'checkers', only => qr/::Checker\z/);
print join(' ', sort main->formatters), "\n";
print join(' ', sort main->checkers), "\n";
