package MOX::Collect::Tracer;
# Loaded by the interpreter that MOX::Collect::Trace runs, from a copy in a
# scratch directory, so that the traced program's @INC shows no directory
# of ours: records what the program loaded, in the file that
# MOX_COLLECT_TRACE names. It untaints what it reads so that -T scripts
# trace.
my ($out) = $ENV{MOX_COLLECT_TRACE} =~ /\A(.*)\z/s;
my ($own) = __FILE__ =~ m{\A(.*)/MOX/Collect/[^/]*\z}s;
# One file per process: a run's forked children and a test suite's
# processes each leave theirs.
sub dump_trace {
    local ($\, $,);    # the script's -l or -0 switches do not reach the trace
    my ($pid) = $$ =~ /\A(\d+)\z/;
    open my $fh, '>', "$out.$pid" or return;
    for my $key (keys %INC) {
        my $path = $INC{$key};
        next if $key eq 'MOX/Collect/Tracer.pm' || !defined $path || ref $path || !-f $path;
        print $fh "INC\t$key\t$path\n";
    }
    print $fh "SO\t$_\n" for @DynaLoader::dl_shared_objects;
    print $fh "DIR\t$_\n" for grep { !ref && $_ ne $own } @INC;
    close $fh;
}
if ($ENV{MOX_COLLECT_TRACE_AT} eq 'end') {
    eval 'END { dump_trace() } 1';
    # A run stopped at its time limit leaves its trace too.
    $SIG{TERM} = sub { dump_trace(); $SIG{TERM} = 'DEFAULT'; kill 'TERM', $$ };
} else {
    eval 'CHECK { dump_trace() } 1';
}
1;
