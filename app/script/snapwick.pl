#!/usr/bin/perl
# Batch Snapwick: takes screenshots through a capture program, names them
# (optionally time-stamped), uploads them by FTP, moves them into an archive
# directory, and repeats on a schedule.
use strict;
use warnings;
use Getopt::Long;
use File::Basename qw(basename);
use File::Copy qw(move);

use constant producer    => 'snapwick';
use constant producer1   => 'Batch Snapwick';
use constant PRODUCERCFG => 'SNAPWICK';
use constant homepage    => 'https://snapwick.example.org/';

# Settings in the order the configuration reader tries them on every line.
my @keys = qw(quality archivedir output date dimension sleep loop
              ftphost ftpuser ftppassword ftpdirectory);
my %defaults = (
    quality => '70', archivedir => '', output => 'screenshot', date => '0', dimension => '0',
    ftphost => '', ftpuser => '', ftppassword => '', ftpdirectory => '',
);

# A value is set when present, not empty and not exactly "0".
sub is_set { my ($v) = @_; defined $v && $v ne '' && $v ne '0' }

# The number a value starts with (after white space); 0 when it has none.
sub number_of {
    my ($v) = @_;
    return 0 unless defined $v
        && $v =~ /^\s*([+-]?(?:\d+(?:\.\d*)?|\.\d+)(?:[eE][+-]?\d+)?)/;
    return $1 + 0;
}

sub Warning { print "Warning: ", $_[0], "\n\n" }

sub printusage {
    print "\n", "usage:\n", "        " . producer . " [-options ...] \n", "\n",
        "where options include:\n",
        "    -help                        print out this message\n",
        "    -configure file              default " . producer . ".cfg\n",
        "    -iview file                  Irfan View location default i_view32\n",
        "    -verbose                     verbose\n",
        "\n",
        "If you want to know more about this tool, you might want\n",
        "to read the docs. They came together with " . producer1 . "!\n",
        "\n", "Home: " . homepage . "\n", "\n";
    exit 1;
}

sub print_defaults {
    print "$_: ", (defined $defaults{$_} ? $defaults{$_} : ''), "\n" for @keys;
    exit 0;
}

# Replaces the span from the first "#!ENV#" to the last "#!/ENV#" by the
# value of the variable named between them, once.
sub substitute_env {
    my ($value) = @_;
    $value =~ s{#!ENV#(.*)#!/ENV#}{defined $ENV{$1} ? $ENV{$1} : ''}e;
    return $value;
}

use constant config_limit => 1024 * 1024;

sub read_configuration {
    my ($file, $option, $verbose) = @_;
    print "Processing $file configuration file\n" if $verbose;
    # A regular file of sane size only: a device or a pipe could be endless
    # or never answer.
    unless (-f $file) {
        print STDERR "Cannot read the configuration file $file: it is not a regular file\n";
        return;
    }
    open my $fh, '<:raw', $file or return;
    my $text = '';
    read($fh, $text, config_limit + 1);
    close $fh;
    if (length $text > config_limit) {
        print STDERR "Cannot read the configuration file $file: it is larger than 1 MB\n";
        return;
    }
    for my $line (split /\n/, $text) {
        $line =~ s/\r\z//;
        $line =~ tr/\t/ /;
        next if $line =~ /^ *#/ or $line =~ /^ *\z/;
        # The password takes the whole rest of its line, and nothing of it
        # is read as another key or shown.
        if ($line =~ /ftppassword *: *(.*)\z/i) {
            $option->{ftppassword} = substitute_env($1);
            print "ftppassword is set\t\t\n" if $verbose;
            next;
        }
        for my $key (@keys) {
            next unless $line =~ /\Q$key\E *: *(.*)\z/i;
            $option->{$key} = substitute_env($1);
            print "$key is set\t\t$option->{$key}\n" if $verbose;
        }
    }
}

# The JPEG quality: a whole number from 1 to 100 (white space around it and
# a fraction of zeros are allowed); anything else keeps the default.
sub quality_of {
    my ($value) = @_;
    return int($1) if defined $value && $value =~ /\A\s*(\d+)(?:\.0*)?\s*\z/ && $1 >= 1 && $1 <= 100;
    Warning("'$value' is not a valid quality (a whole number from 1 to 100)\n"
        . producer . " will use the default value $defaults{quality}.");
    return $defaults{quality};
}

sub time_stamp {
    my @t = localtime;
    return sprintf '%d%02d%02d%02d%02d%02d', $t[5] + 1900, $t[4] + 1, $t[3], $t[2], $t[1], $t[0];
}

sub capture_mode {
    my ($value) = @_;
    my $v = defined $value ? $value : '';
    return $1 + 0 if $v =~ /^ *([+-]?(?:\d+(?:\.\d*)?|\.\d+)) *\z/ && grep { $1 == $_ } 0, 1, 2;
    Warning("$v is not a valid dimension (only 0, 1 and 2 are valid)\n"
        . producer . " will use the default value 0.");
    return 0;
}

sub upload {
    my ($option, $file, $base, $verbose) = @_;
    require Net::FTP;
    my $host = $option->{ftphost};
    # Each step waits at most ftp_timeout seconds, the whole exchange five
    # times that, and a reply may not grow past reply_limit.
    my $timeout = number_of($ENV{SNAPWICK_FTP_TIMEOUT}) || 60;
    local $SIG{ALRM} = sub { die "The FTP exchange with $host took longer than ", 5 * $timeout, " seconds\n" };
    alarm 5 * $timeout;
    my $ftp = Snapwick::FTP->new($host, Debug => 0, Timeout => $timeout) or die "Cannot connect to $host: $@\n";
    $ftp->login($option->{ftpuser}, $option->{ftppassword}) or die "Cannot login ", $ftp->message;
    my $dir = defined $option->{ftpdirectory} ? $option->{ftpdirectory} : '';
    if ($dir ne '') {
        $ftp->cwd($dir) or die "Cannot change working directory ", $ftp->message;
    }
    $ftp->binary or die "binary failed ", $ftp->message;
    print "You are using ftp feature with these settings:\n", "Ftp host $host\n",
        "User $option->{ftpuser}\n", "Binary\n", "Directory: $dir\n", "Remote filename: $base\n"
        if $verbose;
    $ftp->put($file, $file) or die "put failed ", $ftp->message;
    $ftp->quit;
    alarm 0;
}

# Net::FTP with a bound on the size of one reply (a server could send
# continuation lines without end).
package Snapwick::FTP {
    our @ISA = ('Net::FTP');
    use constant reply_limit => 64 * 1024;
    # The data connection goes to the server of the control connection,
    # whatever address a passive reply names (as current clients do): a
    # server must not send the captures elsewhere.
    sub pasv {
        my $self = shift;
        my $data_at = $self->SUPER::pasv(@_) or return;
        $data_at->[0] = $self->peerhost;
        return $data_at;
    }
    sub response { my $self = shift; ${*$self}{snapwick_reply} = 0; $self->SUPER::response(@_) }
    sub getline {
        my $self = shift;
        my $line = $self->SUPER::getline(@_);
        ${*$self}{snapwick_reply} += length $line if defined $line;
        die "The FTP server's reply is longer than ", reply_limit, " bytes\n" if ${*$self}{snapwick_reply} > reply_limit;
        return $line;
    }
}

sub archive {
    my ($file, $dir, $verbose) = @_;
    move($file, "$dir/" . basename($file))
        or print STDERR "Cannot move $file to $dir: $!\n";
    print "I'm archiving $file in $dir \n" if $verbose;
}

# A time-stamped name that no earlier capture has, here or in the archive
# directory: cycles within one second get a counter after the stamp, so
# that no capture replaces another.
sub unused_name {
    my ($stamped, $archive_dir) = @_;
    my $taken = sub {
        my ($name) = @_;
        return -e "$name.jpg" || (is_set($archive_dir) && -e "$archive_dir/" . basename("$name.jpg"));
    };
    my ($name, $count) = ($stamped, 0);
    $name = $stamped . '-' . ++$count while $taken->($name);
    return $name;
}

# While the capture program runs, an interrupt from the terminal (INT,
# QUIT) reaches it and not this process, which waits: when it ended the
# capture program, it ends the cycles too, by the same signal.
sub end_by_signal_of_capture {
    my ($status) = @_;
    my $signal = $status & 127;
    return unless $signal == 2 || $signal == 3;
    my $name = $signal == 2 ? 'INT' : 'QUIT';
    $SIG{$name} = 'DEFAULT';
    kill $name, $$;
}

# Runs the cycles; returns the exit status.
sub run_cycles {
    my ($option, $iview, $verbose) = @_;
    my ($counter, $missing_capture) = (0, 0);
    while (1) {
        print "I'm making the screenshot.\n" if $verbose;
        my $base = $option->{output};
        $base = unused_name($base . time_stamp(), $option->{archivedir}) if number_of($option->{date}) == 1;
        my $file = "$base.jpg";
        my $mode = capture_mode($option->{dimension});
        my @args = ("/capture=$mode", "/jpgq=" . quality_of($option->{quality}), "/convert=$file");
        # A capture file left by an earlier run must not pass for this one's.
        if (-e $file && !unlink $file) {
            print STDERR "Cannot remove the earlier capture $file: $!\n";
            return 3;
        }
        my $started = do { no warnings 'exec'; system({ $iview } $iview, @args) };
        if ($started == -1) {
            print STDERR "Cannot start $iview: $!\n";
            return 2;
        }
        end_by_signal_of_capture($started);
        unless (-e $file) {
            print STDERR "$iview did not write $file\n";
            $missing_capture = 1;
        }
        upload($option, $file, $base, $verbose) if is_set($option->{ftphost});
        archive($file, $option->{archivedir}, $verbose) if is_set($option->{archivedir});
        last unless is_set($option->{sleep});
        $counter++;
        print "Loop number $counter\n" if $verbose;
        last unless $counter < number_of($option->{loop});
        print "I'm sleeping $option->{sleep} seconds\n" if $verbose;
        my $pause = int(number_of($option->{sleep}));
        sleep $pause if $pause > 0;
    }
    return $missing_capture ? 3 : 0;
}

sub main {
    my $configure = producer . '.cfg';
    my $iview = 'i_view32.exe';
    $iview = 'snapwick-capture' unless $^O eq 'MSWin32';
    my ($help, $verbose, $show_defaults);
    $configure = $ENV{+PRODUCERCFG} unless -e $configure;
    GetOptions('configure=s' => \$configure, 'iview=s' => \$iview, 'help' => \$help,
               'verbose' => \$verbose, 'default' => \$show_defaults)
        or printusage();
    my %option = %defaults;
    printusage() if $help;
    print_defaults() if $show_defaults;
    if (defined $configure && -e $configure) {
        read_configuration($configure, \%option, $verbose);
    } else {
        Warning("to set your " . producer1 . " configuration file you can use:\n"
            . producer . ".cfg or -configure your_" . producer . ".cfg or " . PRODUCERCFG . "\n"
            . "Else the program will use the default parameters\n"
            . "-default to see the default parameters\n");
    }
    exit run_cycles(\%option, $iview, $verbose);
}

main();
