# URI loads a class per scheme, LWP a protocol module per scheme.
use strict;
use warnings;
use URI;
use LWP::UserAgent;
use Cwd qw(getcwd);
my $u = URI->new('https://example.org:8443/a/b?x=1');
my $m = URI->new('mailto:someone@example.org');
open my $fh, '>', 'uri_lwp.txt' or die; print $fh "local file\n"; close $fh;
my $res = LWP::UserAgent->new->get("file://" . getcwd() . "/uri_lwp.txt");
print $u->port, " ", $u->path, " ", $m->to, " ", $res->code, " ", $res->decoded_content;
