package TestKit;
# Shared helpers of the process-level tests: locations of the build products,
# running commands with captured output, scratch directories.
use strict;
use warnings;
use Exporter 'import';
use File::Temp qw(tempdir);
use IPC::Open3;
use Symbol 'gensym';
use Cwd qw(abs_path);
use File::Basename qw(dirname);

our @EXPORT_OK = qw(build_dir source_dir run scratch_dir slurp spit user_name cache_dir start_display start_ftp
                    free_port stop_all left_after_clean_run wait_until_settled);

# What of these paths or globs is still there a moment after a clean-mode
# run: its directory is removed by a watcher once the program has ended.
sub left_after_clean_run {
    my @patterns = @_;
    my @left;
    for (1 .. 100) {
        @left = grep { -e } map { glob } @patterns;
        last unless @left;
        select undef, undef, undef, 0.05;
    }
    return @left;
}

sub source_dir { abs_path(dirname(__FILE__) . '/../..') }
sub build_dir  { $ENV{MOX_BUILD_DIR} || source_dir() . '/build' }

# run(\@command, env => {NAME => value or undef}, cwd => dir, stdin => text)
# returns {status, signal, out, err}; status is the exit code, or 128 + signal.
sub run {
    my ($cmd, %opt) = @_;
    local %ENV = %ENV;
    for my $k (keys %{ $opt{env} || {} }) {
        if (defined $opt{env}{$k}) { $ENV{$k} = $opt{env}{$k} } else { delete $ENV{$k} }
    }
    my $err = gensym;
    my $old = Cwd::getcwd();
    chdir $opt{cwd} or die "chdir $opt{cwd}: $!" if $opt{cwd};
    my $pid = open3(my $in, my $out, $err, @$cmd);
    chdir $old;
    print $in $opt{stdin} if defined $opt{stdin};
    close $in;
    my ($o, $e) = read_both($out, $err);
    waitpid($pid, 0);
    return { status => status_of($?), signal => $? & 127, out => $o, err => $e };
}

sub read_both {
    my ($out, $err) = @_;
    require IO::Select;
    my $sel = IO::Select->new($out, $err);
    my %buf = ($out => '', $err => '');
    while ($sel->count) {
        for my $fh ($sel->can_read) {
            my $n = sysread($fh, my $chunk, 65536);
            if ($n) { $buf{$fh} .= $chunk } else { $sel->remove($fh) }
        }
    }
    return ($buf{$out}, $buf{$err});
}

sub status_of { my $s = shift; $s & 127 ? 128 + ($s & 127) : $s >> 8 }

sub scratch_dir {
    my $d = tempdir('moxtest-XXXXXX', TMPDIR => 1, CLEANUP => 1);
    chmod 0755, $d;
    return abs_path($d);
}

sub slurp { my $f = shift; open my $fh, '<:raw', $f or die "$f: $!"; local $/; <$fh> }
sub spit  { my ($f, $data, $mode) = @_; open my $fh, '>:raw', $f or die "$f: $!"; print $fh $data; close $fh; chmod $mode, $f if defined $mode }

# The user directory's name part, as the launcher forms it.
sub user_name { my $n = getpwuid($>); $n =~ s/[^A-Za-z0-9]/_/g; $n }

# The launcher's cache directory for a program under a base directory:
# named after the SHA-1 of the program's file.
sub cache_dir {
    my ($base, $program) = @_;
    require Digest::SHA;
    return "$base/mox-" . user_name() . '/cache-' . Digest::SHA->new(1)->addfile($program)->hexdigest;
}

# A run records the digest of a packed file only once the file has stopped
# changing (MOX_DIGEST_SETTLE_MS, which the tests' runs get shortened);
# until then each run computes it again. Waits until a run would record it.
$ENV{MOX_DIGEST_SETTLE_MS} = 100 unless defined $ENV{MOX_DIGEST_SETTLE_MS};
sub wait_until_settled {
    my ($file) = @_;
    require Time::HiRes;
    my $settled = (Time::HiRes::stat($file))[10] + $ENV{MOX_DIGEST_SETTLE_MS} / 1000 + 0.1;
    Time::HiRes::sleep($settled - Time::HiRes::time()) if $settled > Time::HiRes::time();
}

my @servers;    # pids to stop when the test ends
END { local $?; stop_all() }
sub stop_all { kill 'TERM', @servers; waitpid($_, 0) for @servers; @servers = () }

sub free_port {
    require IO::Socket::INET;
    my $s = IO::Socket::INET->new(LocalAddr => '127.0.0.1', LocalPort => 0, Listen => 1) or die $!;
    return $s->sockport;
}

sub spawn_quiet {
    my @cmd = @_;
    my $pid = fork // die $!;
    if (!$pid) {
        open STDIN, '<', '/dev/null';
        open STDOUT, '>', '/dev/null';
        open STDERR, '>', '/dev/null';
        exec @cmd or exit 127;
    }
    push @servers, $pid;
    return $pid;
}

# A virtual X display of the given size; returns its name (":N").
sub start_display {
    my ($size) = @_;
    for my $n (map { 100 + int(rand(800)) } 1 .. 20) {
        next if -e "/tmp/.X$n-lock";
        spawn_quiet('Xvfb', ":$n", '-screen', '0', ($size || '640x480') . 'x24', '-noreset', '-nolisten', 'tcp');
        for (1 .. 100) {
            return ":$n" if -e "/tmp/.X11-unix/X$n" && system("xdpyinfo -display :$n >/dev/null 2>&1") == 0;
            select undef, undef, undef, 0.05;
        }
    }
    die "cannot start Xvfb";
}

# A loopback FTP server; returns {host, port, home, user, password}.
# writable => 0 gives a server that refuses every store.
sub start_ftp {
    my (%opt) = @_;
    my $home = $opt{home} || scratch_dir();
    my $port = free_port();
    my %ftp = (host => "127.0.0.1:$port", port => $port, home => $home,
               user => 'snap', password => 'S3cret-pw');
    spawn_quiet('/usr/bin/python3', '-m', 'pyftpdlib', '-i', '127.0.0.1', '-p', $port, '-d', $home,
                '-u', $ftp{user}, '-P', $ftp{password}, ($opt{writable} // 1) ? ('-w') : ());
    require IO::Socket::INET;
    for (1 .. 200) {
        my $s = IO::Socket::INET->new(PeerAddr => '127.0.0.1', PeerPort => $port);
        if ($s) { close $s; return \%ftp }
        select undef, undef, undef, 0.05;
    }
    die "cannot start the FTP server";
}

1;
