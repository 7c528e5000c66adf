package MOX::Boot::Plain;
# The bootstrap where no host runs it (plain perl): the protocol
# variables' reset and the hand-over by the source filter module or as a
# file. The bootstrap requires it where it needs it (boot_part). It loads
# no pragma: it may be compiled before the module hook is in place.

# The protocol variables reset, and the settings applied, as the launcher
# does (MOX::decode_settings), unless a launcher did it already
# (MOX_INITIALIZED 1). The value the patch slot sets is given.
sub init_env_without_host {
    my ($slot_value) = @_;
    my $before = $ENV{MOX_INITIALIZED};
    $ENV{MOX_INITIALIZED} = ($before || 0) + 1;
    return if defined $before && $before == 1;
    $ENV{MOX_INITIALIZED} = 2;
    delete $ENV{"MOX_$_"} for qw(SPAWNED TEMP CLEAN DEBUG CACHE PROGNAME ARGC ARGV_0);
    __mox_pl::mox_program();
    my (undef, $temp, $clean, $debug) = MOX::decode_settings($slot_value);
    $ENV{MOX_TEMP}  = $temp  if defined $temp;
    $ENV{MOX_CLEAN} = $clean if defined $clean;
    $ENV{MOX_DEBUG} = $debug if defined $debug;
}

# The hand-over without the host's filter: the filter module puts the
# program's text in place of the bootstrap's last line, followed by a BEGIN
# block that records where it ends (the host's reader records that itself).
sub hand_over_by_filter_module {
    my ($text) = @_;
    $text .= "\n;BEGIN { MOX::data_begins(__PACKAGE__, (caller 0)[8]) }\n__END__\n";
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
    # Its environment as a handed-over program gets it (the stages' own
    # variables out of it, its own interpreter).
    eval { MOX::program_compiles(); MOX::_run_member($program->{member}, undef, 1); 1 } or $::__ERROR = $@;
    return;
}

1;
