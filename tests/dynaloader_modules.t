# A native module that inherits from DynaLoader, answers unknown routines
# with an AUTOLOAD and loads its library with XSLoader (or DynaLoader's
# bootstrap) loads in every mode: the start-up asks it for its load flags
# as a method, never by a name its AUTOLOAD would take.
use strict;
use warnings;
use Test::More;
use FindBin;
use lib "$FindBin::Bin/lib";
use TestKit qw(scratch_dir spit run);
use PackedRun qw(mox_pack packed_runs);

my $dir = scratch_dir();
mkdir "$dir/lib";
mkdir "$dir/lib/My";
spit("$dir/lib/My/Wrap.pm", <<'PERL');
package My::Wrap;
require DynaLoader;
our @ISA = ('DynaLoader');
our $AUTOLOAD;
sub AUTOLOAD { die "AUTOLOAD reached for $AUTOLOAD\n" }
if ($ENV{WRAP_BY_DYNALOADER}) { bootstrap My::Wrap } else { require XSLoader; XSLoader::load('My::Wrap') }
1;
PERL
spit("$dir/Wrap.c", <<'C');
#include "EXTERN.h"
#include "perl.h"
#include "XSUB.h"
XS_EXTERNAL(XS_My__Wrap_answer) { dXSARGS; PERL_UNUSED_VAR(items); XSRETURN_IV(42); }
XS_EXTERNAL(boot_My__Wrap) {
    dXSARGS;
    PERL_UNUSED_VAR(items);
    newXS("My::Wrap::answer", XS_My__Wrap_answer, __FILE__);
    XSRETURN_YES;
}
C
my $ccopts = `perl -MExtUtils::Embed -e ccopts`;
chomp $ccopts;
system("mkdir -p $dir/lib/auto/My/Wrap") == 0 or die;
my $cc = run(['sh', '-c', "cc -shared -fPIC $ccopts -o $dir/lib/auto/My/Wrap/Wrap.so $dir/Wrap.c"]);
is $cc->{status}, 0, 'the module built' or diag $cc->{err};
spit("$dir/answer.pl", "use My::Wrap; print My::Wrap::answer(), qq{\\n};\n");
is run(['perl', "-I$dir/lib", "$dir/answer.pl"])->{out}, "42\n", 'plain perl';
my $r = mox_pack("$dir/answer", ['-I', "$dir/lib"], "$dir/answer.pl");
is $r->{status}, 0, 'packed' or diag $r->{err};
for my $by ('XSLoader', 'DynaLoader') {
    my $runs = packed_runs("$dir/answer", [], env => { WRAP_BY_DYNALOADER => $by eq 'DynaLoader' || undef });
    for my $mode (qw(cold warm clean)) {
        is_deeply [@{ $runs->{$mode} }{qw(out err status)}], ["42\n", '', 0], "$by, $mode: it loads";
    }
}

done_testing;
