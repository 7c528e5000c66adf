package MOX::Usage;
# The packed program's usage text: loaded when the program uses Pod::Usage.
use strict;
require MOX::Program;    # MOX::Program::protocol

# Pod::Usage reads the documentation of $0, which names the executable: it
# is pointed at the program's copy (MOX_0) and formats it itself (perldoc,
# an interpreter program, is not there to run).
sub find_documentation_in_program {
    my $original = \&Pod::Usage::pod2usage;
    my $wrapper = sub {
        my ($first, @rest) = @_;
        my %opts = @rest ? ($first, @rest) : ref $first eq 'HASH' ? %$first
                 : !defined $first ? () : $first =~ /^[-+]?\d+$/ ? (-exitval => $first) : (-message => $first);
        %opts = map { (my $k = $_) =~ s/^(?=\w)/-/; (lc $k => $opts{$_}) } keys %opts;
        $opts{-input} = MOX::Program::protocol('MOX_0') unless defined $opts{-input};
        $opts{-noperldoc} = 1 unless exists $opts{-noperldoc};
        @_ = (\%opts);
        goto &$original;
    };
    no strict 'refs';
    local $^W = 0;    # replacing the routine is the point
    # The routine and every imported copy of it.
    my @stashes = ('main::');
    while (defined(my $stash = shift @stashes)) {
        push @stashes, map { "$stash$_" } grep { /::\z/ && $_ ne 'main::' } keys %$stash;
        my $glob = ${$stash}{pod2usage} or next;
        *{"${stash}pod2usage"} = $wrapper if ref \$glob eq 'GLOB' && defined *{$glob}{CODE} && *{$glob}{CODE} == $original;
    }
}

# Pod::Usage required while the program runs (a help option that loads it
# when given): loaded as asked, then pointed at the program. The finder of
# the payload's records calls this; the require that asked compiles nothing
# more.
sub load_for_program {
    local $MOX::Program::UsageOnLoad = 0;
    require Pod::Usage;
    find_documentation_in_program();
    return \"1;\n";
}

1;
