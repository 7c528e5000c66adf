# The Debian package of the tool: it installs, its commands pack a script
# that runs where no interpreter is installed, its manual pages are there
# and agree with --help. The package is installed into this machine with
# apt-get (as root) and removed again at the end.
use strict;
use warnings;
use Test::More;
use FindBin;
use lib "$FindBin::Bin/lib";
use TestKit qw(build_dir source_dir scratch_dir spit slurp run);

# Option names of a help text ("  -o OUT ...") and of a page's items.
sub help_options { my ($text) = @_; [sort $text =~ /^\s+(--?[\w-]+)/mg] }
sub page_options { my ($pod) = @_; [sort $pod =~ /^=item B<(--?[\w-]+)>/mg] }

subtest 'the manual page of mox-pack lists the options of its --help' => sub {
    my $help = run([source_dir() . '/tools/mox-pack', '--help'])->{out};
    is_deeply page_options(slurp(source_dir() . '/doc/mox-pack.pod')), help_options($help), 'the same options';
    ok -s build_dir() . "/man/$_.1", "the build wrote $_.1" for qw(mox mox-pack mox-inspect);
};

SKIP: {
    skip 'installing the package needs root, apt-get and cpack', 1
        unless $> == 0 && -x '/usr/bin/apt-get' && grep { -x "$_/cpack" } split /:/, $ENV{PATH};
    subtest 'the package installs, packs and runs' => sub {
        my $r = run(['cpack', '-G', 'DEB'], cwd => build_dir());
        my ($deb) = glob build_dir() . '/mox_*_amd64.deb';
        ok $deb, 'built' or return diag $r->{out} . $r->{err};
        $r = run(['apt-get', 'install', '-y', '-q', $deb], env => { DEBIAN_FRONTEND => 'noninteractive' });
        is $r->{status}, 0, 'installed with apt-get' or return diag $r->{out} . $r->{err};
        ok -x "/usr/bin/$_", "/usr/bin/$_" for qw(mox mox-pack mox-archive mox-inspect);
        if (-x '/usr/bin/man') {
            like run(['man', '-w', 'mox-pack'])->{out}, qr{/usr/share/man/man1/mox-pack\.1}, 'man finds the page';
        } else {
            ok glob('/usr/share/man/man1/mox-pack.1*'), 'the page is installed (no man program here)';
        }
        my $dir = scratch_dir();
        spit("$dir/hi.pl", "use List::Util qw(sum); print 'sum ', sum(1 .. 4), qq{\\n};\n");
        $r = run(['/usr/bin/mox-pack', '-o', "$dir/hi", "$dir/hi.pl"], cwd => $dir, env => { PERL5LIB => undef });
        is $r->{status}, 0, 'the installed mox-pack packs' or diag $r->{err};
        $r = run([source_dir() . '/tools/no-perl-sandbox', "$dir/hi"], cwd => $dir, env => { TMPDIR => $dir });
        is $r->{out}, "sum 10\n", 'and the packed file runs where no interpreter is installed' or diag $r->{err};
        $r = run(['/usr/bin/mox-inspect', "$dir/hi"]);
        like $r->{out}, qr/^C library needed: glibc /m, 'the installed mox-inspect reads it';
        run(['apt-get', 'remove', '-y', '-q', 'mox'], env => { DEBIAN_FRONTEND => 'noninteractive' });
        ok !-e '/usr/bin/mox-pack', 'removed again';
    };
}

done_testing;
