# XML::LibXML needs libxml2, a shared library beyond the C library.
use strict;
use warnings;
use XML::LibXML;
my $doc = XML::LibXML->load_xml(string => '<r><i n="1"/><i n="2"/></r>');
print join(',', map { $_->getAttribute('n') } $doc->findnodes('//i')), "\n";
