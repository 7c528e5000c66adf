package MOX::Boot::Tool;
# The bootstrap as the command-line tool (no archive, or "--mox-options"):
# its options, PERL5OPT as perl honours it, packing and the distribution
# commands; they set the bootstrap's state ($__mox_pl::quiet, @mox_args,
# $logfh). The bootstrap requires it for a tool run (boot_part). It loads
# no pragma: it may be compiled before the module hook is in place.

my ($out, $bundle);

my %dist_command = (p => 'blib_to_mox', i => 'install_mox', u => 'uninstall_mox',
                    s => 'sign_mox', v => 'verify_mox');

# The options and what each does, for --help; the letters and their values
# are one argument each.
my @option_help = (
    ['-A<lib.mox>', 'register an archive, whose modules are then found'],
    ['-I<dir>',     'a module directory'],
    ['-M<module>',  'load a module'],
    ['-O<outfile>', 'write a packed executable'],
    ['-B',          'with -O: carry every module the loader has as a record'],
    ['-b',          'with -O: carry the modules of the site directories as records'],
    ['-q',          'quiet'],
    ['-L<logfile>', 'append the messages to a log file'],
    ['-p',          'build the module of the current directory into a distribution'],
    ['-i',          'install distributions'],
    ['-u',          'uninstall distributions'],
    ['-s',          'sign distributions'],
    ['-v',          'verify distributions; the status is 0 only for good signatures'],
    ['-h, --help',  'this text'],
    ['--version',   'the version of mox and of the perl whose library it carries'],
);

sub help_text {
    return __mox_pl::usage_text() . "Options (a value is attached to its letter: -Idir):\n"
      . join('', map { sprintf "  %-13s %s\n", @$_ } @option_help)
      . "A packed program reads these options when its first argument is --mox-options; \"--\" ends them.\n";
}

# --help, --version, and an option that is none of the above, which is
# refused (status 2) rather than taken for a program name or argument.
sub other_option {
    return unless @ARGV && $ARGV[0] =~ /\A-./s && $ARGV[0] ne '--';
    if ($ARGV[0] eq '--help' || $ARGV[0] eq '-h') { print help_text(); exit 0 }
    if ($ARGV[0] eq '--version') {
        require Config;
        require MOX::Version;
        printf "mox %s (perl %vd, %s)\n", $MOX::Version::VERSION, $^V, $Config::Config{archname};
        exit 0;
    }
    my $help = defined $__mox_pl::start_pos ? "$0 --mox-options --help" : "$0 --help";
    print STDERR "$0: unknown option $ARGV[0] ($help lists the options; \"--\" ends them)\n";
    exit 2;
}

sub read_options {
    while (@ARGV && $ARGV[0] =~ /^-([AIMOBbqLpiusv])(.*)\z/s) {
        my ($letter, $value) = ($1, $2);
        shift @ARGV;
        if    ($letter eq 'A') { unshift @__mox_pl::mox_args, $value }
        elsif ($letter eq 'I') { unshift @INC, $value }
        elsif ($letter eq 'M') { load_module($value) }
        elsif ($letter eq 'O') { $out = $value }
        elsif ($letter eq 'B') { $bundle = 'all' }
        elsif ($letter eq 'b') { $bundle = 'site' }
        elsif ($letter eq 'q') { $__mox_pl::quiet = 1 }
        elsif ($letter eq 'L') { open $__mox_pl::logfh, '>>', $value or die "XXX: Cannot open log: $!"; }
        else { load_tool(); MOX::Tool::run_dist_command($dist_command{$letter}) }
    }
    other_option();
}

# -M: a module that does not load ends the run with perl's message.
sub load_module {
    my ($value) = @_;
    return if eval "use $value; 1";
    print STDERR "$0: -M$value: $@";
    exit 2;
}

# A tool run: PERL5OPT (its code may come from records), the options, and
# packing.
sub tool_options {
    if (!defined $__mox_pl::start_pos && defined $ENV{PERL5OPT}) {
        load_tool();
        MOX::Tool::apply_perl5opt($ENV{PERL5OPT});
    }
    shift @ARGV if @ARGV && $ARGV[0] eq '--mox-options';
    read_options();
    if (defined $out && length $out) {
        load_tool();
        MOX::Tool::pack_executable(progname => $__mox_pl::progname, handle => $__mox_pl::fh,
                                   payload_at => $__mox_pl::data_pos, has_archive => defined $__mox_pl::start_pos,
                                   out => $out, bundle => $bundle, outs => \&__mox_pl::outs,
                                   record_bytes => \&__mox_pl::record_bytes);
    }
}

# A packed application carries the runtime, not the packing tool, unless
# it uses the tool itself.
sub load_tool {
    return if eval { require MOX::Tool; 1 };
    die $@ unless $@ =~ m{\ACan't locate MOX/Tool\.pm };
    die "$__mox_pl::progname does not carry the packing tool: pack with mox\n";
}

1;
