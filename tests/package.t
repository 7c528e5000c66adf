# The Debian package of the tool: every command's manual page agrees with
# its --help; the package has what lintian asks of one, installs, and its
# commands pack a script that runs where no interpreter is installed. The
# package is installed into this machine with apt-get (as root) and removed
# again at the end.
use strict;
use warnings;
use Test::More;
use FindBin;
use lib "$FindBin::Bin/lib";
use TestKit qw(build_dir source_dir scratch_dir spit slurp run);

# Option names of a help text (each line that starts with options:
# "  -o, --output OUT ...", "  -A<lib.mox> ...") and of a page's items.
sub help_options {
    my ($text) = @_;
    my @names;
    for my $line (grep { /\A\s+-/ } split /\n/, $text) {
        my ($names) = $line =~ /\A\s+(-[^\s,]+(?:, -[^\s,]+)*)/;
        push @names, map { /\A(--?[A-Za-z][\w-]*)/ ? $1 : () } split /, /, $names;
    }
    return [sort @names];
}
sub page_options {
    my ($pod) = @_;
    return [sort map { /B<(--?[A-Za-z][\w-]*)>/g } $pod =~ /^=item (.*)$/mg];
}

my %command = (mox => build_dir() . '/mox', map { ($_ => source_dir() . "/tools/$_") } qw(mox-pack mox-archive mox-inspect));

subtest 'every command has a manual page that lists the options of its --help and its exit status' => sub {
    for my $name (sort keys %command) {
        my $r = run([$command{$name}, '--help']);
        is $r->{status}, 0, "$name --help: status 0";
        my $pod = slurp(source_dir() . "/doc/$name.pod");
        is_deeply page_options($pod), help_options($r->{out}), "$name: the page's options are those of --help";
        like $pod, qr/^=head1 EXIT STATUS$/m, "$name: the page has an EXIT STATUS section";
        ok -s build_dir() . "/man/$name.1.gz", "the build wrote $name.1.gz";
    }
};

# The package built from this build directory (once).
my $deb;
sub package_file {
    return $deb if $deb;
    my $r = run(['cpack', '-G', 'DEB'], cwd => build_dir());
    ($deb) = glob build_dir() . '/mox_*_amd64.deb';
    diag $r->{out} . $r->{err} unless $deb;
    return $deb;
}

SKIP: {
    skip 'building the package needs cpack, dpkg-deb and lintian', 1
        unless grep({ -x "$_/cpack" } split /:/, $ENV{PATH}) && -x '/usr/bin/dpkg-deb' && -x '/usr/bin/lintian';
    subtest 'the package: its fields, its documentation, and nothing lintian warns of' => sub {
        my $file = package_file() or return fail 'built';
        my %field = run(['dpkg-deb', '-f', $file])->{out} =~ /^([\w-]+): (.*(?:\n .*)*)$/mg;
        require Config;
        like $field{Depends}, qr/(?:^|, )perlapi-\Q$Config::Config{api_versionstring}\E(?:,|$)/,
            "depends on the API of the perl whose library it carries (perlapi-$Config::Config{api_versionstring})";
        like $field{Depends}, qr/(?:^|, )libc6 \(>= 2\.\d+\)/, 'and on the C library, as the binaries need it';
        like $field{Depends}, qr/(?:^|, )zstd(?:,|$)/, 'and on zstd, which mox-inspect runs';
        unlike $field{Depends}, qr/perl \(>=/, 'not on any perl of a version or later';
        like $field{Description}, qr/\n \S/, 'an extended description';
        unlike $field{Maintainer}, qr/\@localhost\b/, 'a maintainer address of a real host';
        my $contents = run(['dpkg-deb', '-c', $file])->{out};
        like $contents, qr{ \./usr/share/doc/mox/$_\n}, "usr/share/doc/mox/$_" for qw(copyright changelog.gz);
        like $contents, qr{ \./usr/share/man/man1/$_\.1\.gz\n}, "$_.1.gz" for sort keys %command;
        unlike $contents, qr{/man1/[^\n]*\.1\n}, 'no manual page uncompressed';
        my $r = run(['lintian', '--pedantic', $file]);
        my @tags = grep { /^[EW]: / } split /\n/, $r->{out};
        is_deeply \@tags, [], 'lintian --pedantic: no error or warning' or diag $r->{out};
    };
}

SKIP: {
    skip 'installing the package needs root, apt-get and cpack', 1
        unless $> == 0 && -x '/usr/bin/apt-get' && grep { -x "$_/cpack" } split /:/, $ENV{PATH};
    subtest 'the package installs, packs and runs' => sub {
        my $deb = package_file();
        ok $deb, 'built' or return;
        my $r = run(['apt-get', 'install', '-y', '-q', $deb], env => { DEBIAN_FRONTEND => 'noninteractive' });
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
        is $r->{err}, '', 'and needs no program that the package does not bring';
        run(['apt-get', 'remove', '-y', '-q', 'mox'], env => { DEBIAN_FRONTEND => 'noninteractive' });
        ok !-e '/usr/bin/mox-pack', 'removed again';
    };
}

done_testing;
