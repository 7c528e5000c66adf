# The archive builder serves any script: a tool of the interpreter's own
# distribution with a native extension among its dependencies, packed and run
# where no interpreter is installed.
use strict;
use warnings;
use Test::More;
use FindBin;
use lib "$FindBin::Bin/lib";
use TestKit qw(build_dir source_dir scratch_dir spit run);
use MoxPayload qw(inspect);

my $dir = scratch_dir();
mkdir "$dir/tmp";
my %env = (TMPDIR => "$dir/tmp", PERL5LIB => undef);
my $r = run([source_dir() . '/tools/mox-archive', '-o', "$dir/shasum.mox", '/usr/bin/shasum'], env => \%env);
is $r->{status}, 0, 'archive built' or diag $r->{err};
$r = run([build_dir() . '/mox', '-q', '-B', "-O$dir/shasum", "$dir/shasum.mox"], env => \%env);
is $r->{status}, 0, 'packed' or diag $r->{err};
my $view = inspect("$dir/shasum");
ok $view->{ok}, 'layout holds';
ok((grep { m{^lib/auto/Digest/SHA/SHA\.so$} } @{ $view->{members} }), 'the native extension is a member');

spit("$dir/data", "some bytes\n" x 1000);
my $expected = run(['/usr/bin/shasum', '-a', '256', 'data'], cwd => $dir)->{out};
$r = run([source_dir() . '/tools/no-perl-sandbox', "$dir/shasum", '-a', '256', 'data'], cwd => $dir, env => \%env);
is $r->{out}, $expected, 'the packed tool gives the same digest without an interpreter' or diag $r->{err};
is $r->{status}, 0, 'status';

subtest 'modules are stored without their documentation, unless they read it' => sub {
    mkdir "$dir/lib";
    spit("$dir/lib/Doc.pm", "package Doc;\n\n=head1 NAME\n\nDoc - documented\n\n=cut\n\nsub line { __LINE__ }\n1;\n");
    spit("$dir/lib/Help.pm", "package Help;\nuse Pod::Usage ();\nsub usage { Pod::Usage::pod2usage(-input => __FILE__, -exitval => 'NOEXIT', -verbose => 1) }\n1;\n"
        . "\n=head1 SYNOPSIS\n\n  help me\n\n=cut\n");
    spit("$dir/doc.pl", "use Doc; use Help;\nprint Doc::line(), qq{\\n};\nHelp::usage();\n");
    my $r = run([source_dir() . '/tools/mox-pack', '-I', "$dir/lib", '-o', "$dir/doc", "$dir/doc.pl"], env => \%env);
    is $r->{status}, 0, 'packed' or diag $r->{err};
    require Archive::Zip;
    my $zip = Archive::Zip->new("$dir/doc");
    unlike scalar $zip->contents('lib/Doc.pm'), qr/^=head1/m, 'a module without its documentation';
    like scalar $zip->contents('lib/Help.pm'), qr/^=head1 SYNOPSIS/m, 'one that reads it keeps it';
    $r = run(["$dir/doc"], env => \%env);
    like $r->{out}, qr/\A9\n/, 'line numbers as in the source';
    like $r->{out}, qr/help me/, 'the usage text from the module';
};

done_testing;
