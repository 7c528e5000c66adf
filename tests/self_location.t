# A packed file started where /proc is missing (a chroot, a sandbox without
# it) finds itself by the name it was started with: $^X is its own
# interpreter, which a child runs where no perl is installed.
use strict;
use warnings;
use Test::More;
use FindBin;
use lib "$FindBin::Bin/lib";
use TestKit qw(source_dir scratch_dir spit run);
use PackedRun qw(mox_pack);

my $dir = scratch_dir();
mkdir "$dir/$_" for qw(tmp bin sub);
spit("$dir/probe.pl", <<'EOF_PROBE');
print "interpreter: ", ($^X =~ m{/(?:cache|temp)-\w+/bin/perl\z} ? 'its own' : $^X), "\n";
print "child: ", `$^X -le 'print 6 * 7'`;
print "child status: $?\n";
EOF_PROBE
my $packed = mox_pack("$dir/bin/probe", [], "$dir/probe.pl");
is $packed->{status}, 0, 'packed' or diag $packed->{err};
symlink "$dir/bin/probe", "$dir/probe-link" or die;

my $sandbox = source_dir() . '/tools/no-perl-sandbox';
is run([$sandbox, 'sh', '-c', 'ls /proc | wc -l'], env => { SANDBOX_NO_PROC => 1 })->{out}, "0\n",
    'the sandbox has no /proc';

my @started = (
    ['by a relative path',                        ['bin/probe'],     $dir],
    ['by a relative path from another directory', ['../bin/probe'],  "$dir/sub"],
    ['by a full path',                            ["$dir/bin/probe"], $dir],
    ['through a symbolic link',                   ['./probe-link'],  $dir],
    ['found on PATH by a relative entry',         ['sh', '-c', 'PATH=bin:$PATH exec probe'], $dir],
);
for my $clean (0, 1) {
    for my $case (@started) {
        my ($how, $cmd, $cwd) = @$case;
        my $label = ($clean ? 'clean mode, ' : '') . "started $how";
        my $r = run([$sandbox, @$cmd], cwd => $cwd, env => { TMPDIR => "$dir/tmp", SANDBOX_BIND => $dir,
                    SANDBOX_NO_PROC => 1, MOX_GLOBAL_CLEAN => $clean || undef, PERL5LIB => undef });
        is $r->{out}, "interpreter: its own\nchild: 42\nchild status: 0\n", $label or diag $r->{err};
    }
}

done_testing;
