package MOX::Collect::Trace;
# The compile-time and execution traces: run the interpreter on a script (or
# on a list of modules) with a tracer that records what it loaded.
use strict;
use warnings;
use File::Temp qw(tempdir);

# Written into a scratch directory so that the traced program's @INC shows
# no directory of ours; it untaints what it reads so that -T scripts trace.
my $tracer = <<'TRACER';
package MOXCollectTracer;
my ($out) = $ENV{MOX_COLLECT_TRACE} =~ /\A(.*)\z/s;
my ($own) = __FILE__ =~ m{\A(.*)/[^/]*\z}s;
sub dump_trace {
    local ($\, $,);    # the script's -l or -0 switches do not reach the trace
    open my $fh, '>', $out or return;
    for my $key (keys %INC) {
        my $path = $INC{$key};
        next if $key eq 'MOXCollectTracer.pm' || !defined $path || ref $path || !-f $path;
        print $fh "INC\t$key\t$path\n";
    }
    print $fh "SO\t$_\n" for @DynaLoader::dl_shared_objects;
    print $fh "DIR\t$_\n" for grep { !ref && $_ ne $own } @INC;
    close $fh;
}
if ($ENV{MOX_COLLECT_TRACE_AT} eq 'end') { eval 'END { dump_trace() } 1' } else { eval 'CHECK { dump_trace() } 1' }
1;
TRACER

# What a run loaded: {files => {relative name => path}, shared => [paths],
# dirs => [@INC], status => the run's wait status}. Dies with the
# interpreter's messages when the script does not compile.
#   script => FILE, switches => [...], inc => [...], execute => [args] (run it)
#   modules => [files] (require each, ignoring failures, instead of a script)
sub trace {
    my (%arg) = @_;
    my $dir = tempdir(CLEANUP => 1);
    open my $t, '>', "$dir/MOXCollectTracer.pm" or die "$dir: $!\n";
    print $t $tracer;
    close $t;
    my @cmd = ($^X, @{ $arg{switches} || [] }, (map { "-I$_" } @{ $arg{inc} || [] }), "-I$dir", '-MMOXCollectTracer');
    local $ENV{MOX_COLLECT_TRACE} = "$dir/out";
    local $ENV{MOX_COLLECT_TRACE_AT} = $arg{modules} || $arg{execute} ? 'end' : 'check';
    my $errors = "$dir/errors";
    if ($arg{modules}) {
        push @cmd, '-e', 'for my $f (@ARGV) { eval { require $f } }', @{ $arg{modules} };
    } elsif ($arg{execute}) {
        push @cmd, $arg{script}, @{ $arg{execute} };
        $errors = undef;    # the program's own output stays the user's
    } else {
        push @cmd, '-c', $arg{script};
    }
    my $seconds = $ENV{MOX_PACK_TRACE_SECONDS} || 300;
    my $status = run_quietly(\@cmd, $errors, $seconds);
    die "the trace of " . ($arg{script} || 'the modules') . " did not end within $seconds seconds (it may wait for"
      . " input, or read a file that is not a regular file); MOX_PACK_TRACE_SECONDS sets the limit\n"
        unless defined $status;
    my $trace = read_trace("$dir/out");
    if (!$trace || ($status != 0 && !$arg{execute} && !$arg{modules})) {
        my $text = defined $errors ? slurp($errors) : '';
        die "cannot compile $arg{script}:\n$text" unless $arg{modules};
        return { files => {}, shared => [], dirs => [] };
    }
    $trace->{status} = $status;
    return $trace;
}

# The command's wait status; undef when it ran past $seconds (it is killed).
sub run_quietly {
    my ($cmd, $errors, $seconds) = @_;
    my $pid = fork;
    die "fork: $!\n" unless defined $pid;
    unless ($pid) {
        if (defined $errors) {
            open STDERR, '>', $errors or exit 127;
            open STDOUT, '>&', \*STDERR or exit 127;
            open STDIN, '<', '/dev/null';
        }
        exec @$cmd or exit 127;
    }
    my $timed_out;
    local $SIG{ALRM} = sub { $timed_out = 1; kill 'KILL', $pid };
    alarm $seconds;
    waitpid $pid, 0;
    my $status = $?;
    alarm 0;
    return $timed_out ? undef : $status;
}

sub slurp { my ($file) = @_; open my $in, '<', $file or return ''; local $/; my $t = <$in>; defined $t ? $t : '' }

sub read_trace {
    my ($file) = @_;
    open my $in, '<', $file or return;
    my %trace = (files => {}, shared => [], dirs => []);
    while (<$in>) {
        chomp;
        my ($kind, @f) = split /\t/;
        if    ($kind eq 'INC') { $trace{files}{ $f[0] } = $f[1] }
        elsif ($kind eq 'SO')  { push @{ $trace{shared} }, $f[0] }
        elsif ($kind eq 'DIR') { push @{ $trace{dirs} }, $f[0] }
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
