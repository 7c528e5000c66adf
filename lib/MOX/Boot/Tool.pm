package __mox_pl;
# The bootstrap as the command-line tool (no archive, or "--mox-options"):
# its options, PERL5OPT as perl honours it, packing and the distribution
# commands. Loaded on first call (see the bootstrap's AUTOLOAD). It loads no
# pragma: it may be compiled before the module hook is in place.

our ($progname, $data_pos, $start_pos, $quiet, @mox_args, $out, $bundle, $logfh, $fh);

my %dist_command = (p => 'blib_to_mox', i => 'install_mox', u => 'uninstall_mox',
                    s => 'sign_mox', v => 'verify_mox');

sub read_options {
    while (@ARGV && $ARGV[0] =~ /^-([AIMOBbqLpiusv])(.*)\z/s) {
        my ($letter, $value) = ($1, $2);
        shift @ARGV;
        if    ($letter eq 'A') { unshift @mox_args, $value }
        elsif ($letter eq 'I') { unshift @INC, $value }
        elsif ($letter eq 'M') { eval "use $value; 1" }
        elsif ($letter eq 'O') { $out = $value }
        elsif ($letter eq 'B') { $bundle = 'all' }
        elsif ($letter eq 'b') { $bundle = 'site' }
        elsif ($letter eq 'q') { $quiet = 1 }
        elsif ($letter eq 'L') { open $logfh, '>>', $value or die "XXX: Cannot open log: $!"; }
        else { load_tool(); MOX::Tool::run_dist_command($dist_command{$letter}) }
    }
}

# A tool run: PERL5OPT (its code may come from records), the options, and
# packing.
sub tool_options {
    if (!defined $start_pos && defined $ENV{PERL5OPT}) {
        load_tool();
        MOX::Tool::apply_perl5opt($ENV{PERL5OPT});
    }
    shift @ARGV if @ARGV && $ARGV[0] eq '--mox-options';
    read_options();
    if (defined $out && length $out) {
        load_tool();
        MOX::Tool::pack_executable(progname => $progname, handle => $fh, payload_at => $data_pos,
                                   has_archive => defined $start_pos, out => $out,
                                   bundle => $bundle, outs => \&outs, record_bytes => \&record_bytes);
    }
}

# A packed application carries the runtime, not the packing tool, unless
# it uses the tool itself.
sub load_tool {
    return if eval { require MOX::Tool; 1 };
    die $@ unless $@ =~ m{\ACan't locate MOX/Tool\.pm };
    die "$progname does not carry the packing tool: pack with mox\n";
}

1;
