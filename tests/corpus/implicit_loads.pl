# What the interpreter loads by itself: in-memory handles, :encoding layers,
# %+ and %!, glob(), Unicode properties and names.
use strict;
use warnings;
open my $in, '<', \"line one\nline two\n" or die;
my @lines = <$in>;
open my $enc, '<:encoding(UTF-8)', \"caf\xc3\xa9" or die;
my $word = <$enc>;
my $key = "key=value" =~ /(?<k>\w+)=(?<v>\w+)/ ? $+{k} : '';
my $errno = exists $!{ENOENT} ? 'errno' : 'none';
my @found = glob('/dev/nul?');
my $greek = "\x{3b1}\x{3b2}" =~ /^\p{Greek}+$/ ? 'greek' : 'not';
$greek .= "\x{3b1}" =~ /\p{Name=GREEK SMALL LETTER ALPHA}/ ? ' alpha' : ' no alpha';
binmode STDOUT, ':utf8';
print scalar(@lines), " ", length($word), " $key $errno @found $greek \N{U+263A}\n";
print "\N{WHITE SMILING FACE}\n";
