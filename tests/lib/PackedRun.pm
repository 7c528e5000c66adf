package PackedRun;
# Packs scripts with mox-pack and runs them as a user would: under plain perl,
# and packed in the no-interpreter sandbox cold (a fresh base directory),
# warm (the same again, as a user's later runs: the file's digest recorded)
# and clean (MOX_GLOBAL_CLEAN); results compared with script paths
# normalised to the archive's member names.
use strict;
use warnings;
use Exporter 'import';
use Time::HiRes qw(time);
use File::Basename qw(basename);
use TestKit qw(source_dir scratch_dir run wait_until_settled);

our @EXPORT_OK = qw(mox_pack plain_run packed_runs same_as_plain in_parallel);

# mox_pack($out, [options...], $script...) -> run result with {seconds}
sub mox_pack {
    my ($out, $options, @scripts) = @_;
    my $start = time;
    my $r = run([source_dir() . '/tools/mox-pack', '-o', $out, @$options, @scripts], env => { PERL5LIB => undef });
    $r->{seconds} = time - $start;
    return $r;
}

sub normalised {
    my ($text, $script) = @_;
    my $name = basename($script);
    $text =~ s{\Q$script\E}{script/$name}g;
    return $text;
}

# The plain interpreter's run, with the script's path written as its member name.
sub plain_run {
    my ($script, $args, %opt) = @_;
    # The test's own MOX_ variables are gone as for the packed runs.
    my %env = (PERL5LIB => undef, map({ $_ => undef } grep { /^MOX_/ } keys %ENV), %{ $opt{env} || {} });
    my $r = run(['perl', $script, @$args], env => \%env, cwd => $opt{cwd},
                stdin => $opt{stdin});
    $r->{$_} = normalised($r->{$_}, $script) for qw(out err);
    return $r;
}

# {cold, warm, clean} runs of a packed file in the sandbox, in $dir.
sub packed_runs {
    my ($exe, $args, %opt) = @_;
    my $dir = $opt{cwd} || scratch_dir();
    my %runs;
    wait_until_settled($exe);
    for my $mode (qw(cold warm clean)) {
        my $base = $mode eq 'clean' ? "$dir/base-clean" : "$dir/base";
        mkdir $base;
        my %env = (TMPDIR => $base, PERL5LIB => undef, SANDBOX_BIND => $dir, %{ $opt{env} || {} },
                   map({ $_ => undef } grep { /^MOX_/ } keys %ENV), $mode eq 'clean' ? (MOX_GLOBAL_CLEAN => 1) : ());
        $runs{$mode} = run([source_dir() . '/tools/no-perl-sandbox', $exe, @$args], env => \%env, cwd => $dir,
                           stdin => $opt{stdin});
        # The program's __FILE__ is its copy in the private directory.
        s{\S*?/mox-[^/\s]+/(?:cache|temp)-\w+/inc/(script/)}{$1}g for @{ $runs{$mode} }{qw(out err)};
    }
    return \%runs;
}

# The results of $work->($item) for each item, in order, computed in forked
# workers (MOX_TEST_JOBS at a time, default 8): packing and running a case is
# mostly waiting, so cases run side by side and the caller's subtests judge
# the results afterwards. The work reports nothing to Test::More itself; a
# worker that dies gives {error => ...}. Workers leave by _exit, so that the
# test's END blocks (its servers, its scratch directories) stay the parent's.
sub in_parallel {
    my ($work, @items) = @_;
    require Storable;
    require POSIX;
    my $jobs = $ENV{MOX_TEST_JOBS} || 8;
    my $results_dir = scratch_dir();
    my (%running, @results);
    my $next = 0;
    while ($next < @items || %running) {
        while ($next < @items && keys %running < $jobs) {
            my $i = $next++;
            my $pid = fork // die "fork: $!";
            if (!$pid) {
                # A seed of its own: workers drawing the same scratch
                # directory names would remove each other's (a name one
                # removed and another made again is still in the first's
                # list to clean up).
                srand();
                my $r = eval { $work->($items[$i]) } || { error => $@ || 'no result' };
                Storable::nstore($r, "$results_dir/$i");
                # The worker's own servers and scratch directories (its exit
                # runs no END block).
                TestKit::stop_all();
                File::Temp::cleanup();
                POSIX::_exit(0);
            }
            $running{$pid} = $i;
        }
        my $pid = wait;
        next unless defined(my $i = delete $running{$pid});
        $results[$i] = eval { Storable::retrieve("$results_dir/$i") } || { error => "worker $i gave no result ($?)" };
    }
    return @results;
}

# Modes whose output, errors or status differ from the plain run: "mode: what".
sub same_as_plain {
    my ($plain, $runs) = @_;
    my @differ;
    for my $mode (qw(cold warm clean)) {
        my $r = $runs->{$mode};
        for my $what (qw(out err status)) {
            push @differ, "$mode: $what " . ($what eq 'status' ? "$r->{status} vs $plain->{status}" : "'$r->{$what}'")
                if $r->{$what} ne $plain->{$what};
        }
    }
    return @differ;
}

1;
