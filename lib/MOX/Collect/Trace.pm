package MOX::Collect::Trace;
# The compile-time and execution traces: run the interpreter on a script (or
# on a list of modules) with a tracer that records what it loaded.
use strict;
use warnings;
use File::Temp qw(tempdir);

# What a run loaded: {files => {relative name => path}, shared => [paths],
# dirs => [@INC], status => the run's wait status}. Dies with the
# interpreter's messages when the script does not compile.
#   script => FILE, switches => [...], inc => [...], execute => [args] (run it),
#     seconds => N (stop the run after N seconds; what it loaded until then counts)
#   modules => [files] (require each, ignoring failures, instead of a script)
#   tests => DIR (prove runs the test files below DIR, from the directory above it)
sub trace {
    my (%arg) = @_;
    my $dir = tempdir(CLEANUP => 1);
    copy_tracer($dir);
    my @switches = (@{ $arg{switches} || [] }, (map { "-I$_" } @{ $arg{inc} || [] }), "-I$dir", '-MMOX::Collect::Tracer');
    my @cmd = ($^X, @switches);
    local $ENV{MOX_COLLECT_TRACE} = "$dir/out";
    local $ENV{MOX_COLLECT_TRACE_AT} = $arg{modules} || $arg{execute} || $arg{tests} ? 'end' : 'check';
    local $ENV{PERL5OPT} = join ' ', grep { defined } $ENV{PERL5OPT}, @switches if $arg{tests};
    my $errors = "$dir/errors";
    my $cwd;
    if ($arg{modules}) {
        push @cmd, '-e', 'for my $f (@ARGV) { eval { require $f } }', @{ $arg{modules} };
    } elsif ($arg{execute}) {
        push @cmd, $arg{script}, @{ $arg{execute} };
        $errors = undef;    # the program's own output stays the user's
    } elsif ($arg{tests}) {
        require Cwd;
        my $tests = Cwd::realpath($arg{tests}) or die "$arg{tests}: no such directory\n";
        ($cwd = $tests) =~ s{/[^/]+\z}{};
        @cmd = ($^X, prove(), '-r', $tests);
        $errors = undef;
    } else {
        push @cmd, '-c', $arg{script};
    }
    my $seconds = $arg{seconds} || $ENV{MOX_PACK_TRACE_SECONDS} || 300;
    my $status = run_quietly(\@cmd, $errors, $seconds, $cwd, $arg{seconds});
    die "the trace of " . ($arg{script} || $arg{tests} || 'the modules') . " did not end within $seconds seconds (it may wait for"
      . " input, or read a file that is not a regular file); MOX_PACK_TRACE_SECONDS sets the limit\n"
        unless defined $status;
    my $trace = read_trace("$dir/out", $cwd);
    if (!$trace || ($status != 0 && !$arg{execute} && !$arg{modules} && !$arg{tests})) {
        my $text = defined $errors ? slurp($errors) : '';
        die "cannot compile $arg{script}:\n$text" unless $arg{modules} || $arg{tests};
        return { files => {}, shared => [], dirs => [] };
    }
    $trace->{status} = $status;
    return $trace;
}

# The tracer (MOX/Collect/Tracer.pm beside this module) copied below $dir,
# so that the traced program's @INC shows no directory of ours.
sub copy_tracer {
    my ($dir) = @_;
    (my $source = __FILE__) =~ s{[^/]*\z}{Tracer.pm};
    my $text = slurp($source);
    die "cannot read $source\n" unless length $text;
    mkdir $_ or die "$_: $!\n" for "$dir/MOX", "$dir/MOX/Collect";
    open my $t, '>', "$dir/MOX/Collect/Tracer.pm" or die "$dir: $!\n";
    print $t $text;
    close $t or die "$dir: $!\n";
}

# The prove program beside the interpreter, or on PATH.
sub prove {
    (my $beside = $^X) =~ s{[^/]*\z}{prove};
    for my $candidate ($beside, map { "$_/prove" } split /:/, $ENV{PATH} || '') { return $candidate if -f $candidate }
    die "cannot find prove to run the tests\n";
}

# The interpreter's own module directories, without PERL5LIB's.
sub default_inc {
    delete local @ENV{qw(PERL5LIB PERLLIB PERL5OPT)};
    open my $in, '-|', $^X, '-e', 'print "$_\n" for grep { !ref } @INC' or return;
    return map { chomp; $_ } <$in>;
}

# The command's wait status; undef when it ran past $seconds (it is
# killed), unless $stop: then it is stopped (TERM to its process group,
# KILL a few seconds later), and its status is 0.
sub run_quietly {
    my ($cmd, $errors, $seconds, $cwd, $stop) = @_;
    my $pid = fork;
    die "fork: $!\n" unless defined $pid;
    unless ($pid) {
        setpgrp(0, 0) if $stop;
        chdir $cwd or exit 127 if defined $cwd;
        if (defined $errors) {
            open STDERR, '>', $errors or exit 127;
            open STDOUT, '>&', \*STDERR or exit 127;
            open STDIN, '<', '/dev/null';
        }
        exec @$cmd or exit 127;
    }
    my $timed_out;
    local $SIG{ALRM} = sub {
        if ($stop && !$timed_out++) { kill 'TERM', -$pid; alarm 5 } else { $timed_out = 1; kill 'KILL', $stop ? -$pid : $pid }
    };
    alarm $seconds;
    waitpid $pid, 0;
    my $status = $?;
    alarm 0;
    return 0 if $stop && $timed_out;
    return $timed_out ? undef : $status;
}

sub slurp { my ($file) = @_; open my $in, '<', $file or return ''; local $/; my $t = <$in>; defined $t ? $t : '' }

# The traces of every process of the run, merged; relative module
# directories taken from $cwd.
sub read_trace {
    my ($file, $cwd) = @_;
    my ($dir, $base) = $file =~ m{\A(.*)/([^/]+)\z};
    opendir my $dh, $dir or return;
    my @files = map { "$dir/$_" } grep { /\A\Q$base\E\.\d+\z/ } readdir $dh or return;
    my %trace = (files => {}, shared => [], dirs => []);
    my %seen;
    for my $each (@files) {
        open my $in, '<', $each or next;
        while (<$in>) {
            chomp;
            my ($kind, @f) = split /\t/;
            $f[-1] = "$cwd/$f[-1]" if defined $cwd && @f && $f[-1] !~ m{\A/};
            next if $seen{"$kind\t$f[0]"}++;
            if    ($kind eq 'INC') { $trace{files}{ $f[0] } = $f[1] }
            elsif ($kind eq 'SO')  { push @{ $trace{shared} }, $f[0] }
            elsif ($kind eq 'DIR') { push @{ $trace{dirs} }, $f[0] }
        }
    }
    return \%trace;
}

1;

__END__

=head1 NAME

MOX::Collect::Trace - what the interpreter loads for a script

=head1 SYNOPSIS

    my $t = MOX::Collect::Trace::trace(script => 'app.pl', inc => ['lib']);
    # $t->{files}{'Foo/Bar.pm'}, @{ $t->{shared} }, @{ $t->{dirs} }

=cut
