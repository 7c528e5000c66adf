# HTML::Entities has "=encoding utf8" before its documentation: its code must be kept.
use strict;
use warnings;
use HTML::Entities;
print encode_entities('<a & "b">'), " ", decode_entities('&eacute;&amp;') eq "\x{e9}&" ? 'ok' : 'bad', "\n";
