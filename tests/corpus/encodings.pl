# Encode loads its encoding modules by name.
use strict;
use warnings;
use Encode qw(encode decode);
my $jp = encode('shiftjis', "\x{65e5}\x{672c}");
my $kr = encode('euc-kr', "\x{d55c}");
print unpack('H*', $jp), " ", unpack('H*', $kr), " ", decode('iso-8859-2', "\xb1") eq "\x{105}" ? "ok" : "bad", "\n";
