package __mox_pl;
# The bootstrap where no host runs it (plain perl): the payload's format
# read in Perl, and the hand-over by the source filter module or as a file.
# Loaded on first call (see the bootstrap's AUTOLOAD). It loads no pragma:
# it may be compiled before the module hook is in place.

# The payload's format (from the interpreter's directories, where no hook
# is in place yet).
sub payload_format { require MOX::Payload; 'MOX::Payload' }

# The hand-over without the host's filter: the filter module puts the
# program's text in place of the bootstrap's last line.
sub hand_over_by_filter_module {
    my ($text) = @_;
    my $done;
    Filter::Util::Call::filter_add(sub {
        my $status = Filter::Util::Call::filter_read();
        ($_, $done) = ($text, 1) if !$done && $status > 0 && /\A__END__\r?\n?\z/;
        return $status;
    });
}

# Without either filter the program runs as a file.
sub run_program_as_file {
    my $program = $MOX::HandOver;
    undef $MOX::HandOver;
    eval { MOX::run_member($program->{member}, undef, 1); 1 } or $::__ERROR = $@;
    return;
}

1;
