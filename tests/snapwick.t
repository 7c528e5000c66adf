# Batch Snapwick run as a process (by the system's perl, or the command in
# SNAPWICK_COMMAND), with a stand-in capture program, in scratch directories.
use strict;
use warnings;
use Test::More;
use FindBin;
use lib "$FindBin::Bin/lib";
use TestKit qw(source_dir run scratch_dir slurp spit start_ftp free_port);
use File::Copy qw(copy);

my @snapwick = $ENV{SNAPWICK_COMMAND} ? split(' ', $ENV{SNAPWICK_COMMAND})
                                      : ('perl', source_dir() . '/app/script/snapwick.pl');
my $fake = "$FindBin::Bin/fixtures/fake-capture";

my $usage = "\nusage:\n        snapwick [-options ...] \n\nwhere options include:\n"
  . "    -help                        print out this message\n"
  . "    -configure file              default snapwick.cfg\n"
  . "    -iview file                  Irfan View location default i_view32\n"
  . "    -verbose                     verbose\n\n"
  . "If you want to know more about this tool, you might want\n"
  . "to read the docs. They came together with Batch Snapwick!\n\n"
  . "Home: https://snapwick.example.org/\n\n";
my $missing_warning = "Warning: to set your Batch Snapwick configuration file you can use:\n"
  . "snapwick.cfg or -configure your_snapwick.cfg or SNAPWICK\n"
  . "Else the program will use the default parameters\n"
  . "-default to see the default parameters\n\n\n";

# Runs snapwick in $dir (fresh when not given) with a config text when given;
# returns the run and the capture program's calls (lists of arguments).
sub snap {
    my (%o) = @_;
    my $dir = $o{dir} || scratch_dir();
    spit("$dir/snapwick.cfg", $o{config}) if defined $o{config};
    my $log = "$dir/.capture-log";
    unlink $log;
    my $r = run([@snapwick, @{ $o{args} || ['-iview', $fake] }], cwd => $dir,
                env => { CAPTURE_LOG => $log, SNAPWICK => undef, POSIXLY_CORRECT => undef, %{ $o{env} || {} } });
    my @calls = -e $log ? map { [split /\n/] } split /\n\n/, slurp($log) : ();
    return ($r, \@calls, $dir);
}

subtest 'command line' => sub {
    my @cases = (
        # args, env, status, stdout, stderr
        [['-help'], {}, 1, $usage, ''],
        [['-iview', $fake, '-h'], {}, 1, $usage, ''],
        [['--HELP', '-configure', 'x'], {}, 1, $usage, ''],
        [['+he'], {}, 1, $usage, ''],
        [['-configure'], {}, 1, $usage, "Option configure requires an argument\n"],
        [['-iview='], {}, 1, $usage, "Option iview requires an argument\n"],
        [['-bogus', '-Other', '-help'], {}, 1, $usage, "Unknown option: bogus\nUnknown option: other\n"],
        [['-help=1'], {}, 1, $usage, "Option help does not take an argument\n"],
        [['-h'], { POSIXLY_CORRECT => 1 }, 1, $usage, "Unknown option: h\n"],
        [['-iview', $fake, 'stop', '-help'], { POSIXLY_CORRECT => 1 }, 0, $missing_warning, ''],
        [['-iview', $fake, '--', '-help'], {}, 0, $missing_warning, ''],
        [['stray', "-iview=$fake", 'more'], {}, 0, $missing_warning, ''],
        [['-i', $fake, '-i', '/no/such/program'], {}, 2, $missing_warning,
         "Cannot start /no/such/program: No such file or directory\n"],
    );
    for my $c (@cases) {
        my ($args, $env, $status, $out, $err) = @$c;
        my ($r) = snap(args => $args, env => $env);
        my $name = join(' ', map { $_ eq $fake ? 'FAKE' : $_ } @$args) . (%$env ? ' (POSIXLY_CORRECT)' : '');
        is $r->{status}, $status, "$name: status";
        is $r->{out}, $out, "$name: stdout";
        is $r->{err}, $err, "$name: stderr";
    }
    my ($r) = snap(args => ['-default']);
    is $r->{status}, 0, '-default ends with 0';
    is $r->{out}, join('', map { "$_\n" } 'quality: 70', 'archivedir: ', 'output: screenshot', 'date: 0',
        'dimension: 0', 'sleep: ', 'loop: ', 'ftphost: ', 'ftpuser: ', 'ftppassword: ', 'ftpdirectory: '),
        '-default lists every key';
};

subtest 'default run' => sub {
    my ($r, $calls, $dir) = snap();
    is $r->{status}, 0;
    is $r->{out}, $missing_warning, 'missing-file warning';
    is_deeply $calls, [['/capture=0', '/jpgq=70', '/convert=screenshot.jpg']], 'one capture, default arguments';
    ok -f "$dir/screenshot.jpg", 'capture file in the working directory';
};

subtest 'configuration reader' => sub {
    my @cases = (
        # config text, env, expected verbose "is set" lines, expected capture arguments
        ["Quality : 85\n", {}, ["quality is set\t\t85"], ['/capture=0', '/jpgq=85', '/convert=screenshot.jpg']],
        ["output: nightly loop: 5\n", {}, ["output is set\t\tnightly loop: 5", "loop is set\t\t5"],
         ['/capture=0', '/jpgq=70', '/convert=nightly loop: 5.jpg']],
        ["# quality: 10\n   #output: x\n\n   \nquality:\t90\n\toutput:\tshot\t\n", {},
         ["quality is set\t\t90", "output is set\t\tshot "], ['/capture=0', '/jpgq=90', '/convert=shot .jpg']],
        ["quality: 60\r\noutput: crlf\r\n", {}, ["quality is set\t\t60", "output is set\t\tcrlf"],
         ['/capture=0', '/jpgq=60', '/convert=crlf.jpg']],
        ["output: a #1\nquality:\n", {}, ["output is set\t\ta #1", "quality is set\t\t"],
         ['/capture=0', '/jpgq=70', '/convert=a #1.jpg']],
        # quality values are trimmed and checked; an invalid one keeps the default
        ["quality: 85 \n", {}, ["quality is set\t\t85 "], ['/capture=0', '/jpgq=85', '/convert=screenshot.jpg']],
        ["quality: 100.0\n", {}, ["quality is set\t\t100.0"], ['/capture=0', '/jpgq=100', '/convert=screenshot.jpg']],
        ["quality: 85%\n", {}, ["quality is set\t\t85%"], ['/capture=0', '/jpgq=70', '/convert=screenshot.jpg']],
        # the password line gives its whole rest to the password, nothing else
        ["ftppassword: hiddenoutput:leakX\n", {}, ["ftppassword is set\t\t"],
         ['/capture=0', '/jpgq=70', '/convert=screenshot.jpg']],
        ["output: a#!ENV#SNAPX#!/ENV#b\n", { SNAPX => 'zz#!ENV#Q#!/ENV#' }, ["output is set\t\tazz#!ENV#Q#!/ENV#b"],
         ['/capture=0', '/jpgq=70', '/convert=azz#!ENV#Q#!/ENV#b.jpg']],
        ["output: a#!ENV#NOPE_UNSET#!/ENV#b\n", {}, ["output is set\t\tab"], ['/capture=0', '/jpgq=70', '/convert=ab.jpg']],
        ["output: #!ENV#A#!/ENV#-#!ENV#B#!/ENV#\n", { A => 'x', B => 'y', 'A#!/ENV#-#!ENV#B' => 'one' },
         ["output is set\t\tone"], ['/capture=0', '/jpgq=70', '/convert=one.jpg']],
        ["ftppassword: hidden\nftphost: 0\n", {}, ["ftppassword is set\t\t", "ftphost is set\t\t0"],
         ['/capture=0', '/jpgq=70', '/convert=screenshot.jpg']],
        ["dimension: 2\n", {}, ["dimension is set\t\t2"], ['/capture=2', '/jpgq=70', '/convert=screenshot.jpg']],
        ["DIMENSION:  1 \n", {}, ["dimension is set\t\t1 "], ['/capture=1', '/jpgq=70', '/convert=screenshot.jpg']],
        ["", {}, [], ['/capture=0', '/jpgq=70', '/convert=screenshot.jpg']],
    );
    for my $c (@cases) {
        my ($config, $env, $lines, $args) = @$c;
        my ($r, $calls) = snap(config => $config, env => $env, args => ['-iview', $fake, '-verbose']);
        (my $name = $config) =~ s/\n/|/g;
        my @set = grep { /is set\t\t/ } split /\n/, $r->{out};
        is_deeply \@set, $lines, "'$name': progress lines";
        like $r->{out}, qr/^Processing snapwick\.cfg configuration file$/m, "'$name': processing line";
        is_deeply $calls->[0], $args, "'$name': capture arguments";
        unlike $r->{out} . $r->{err}, qr/hidden|leak/, "'$name': no password shown";
    }
    my ($r, $calls) = snap(config => "quality: 85%\n", args => ['-iview', $fake]);
    like $r->{out}, qr/'85%' is not a valid quality \(a whole number from 1 to 100\)/, 'an invalid quality is named';

    my $dir = scratch_dir();
    spit("$dir/other.cfg", "quality: 33\n");
    my ($r, $calls) = snap(dir => $dir, env => { SNAPWICK => 'other.cfg' }, args => ['-iview', $fake, '-verbose']);
    like $r->{out}, qr/^Processing other\.cfg configuration file$/m, 'SNAPWICK names the file';
    is $calls->[0][1], '/jpgq=33';
    ($r, $calls) = snap(dir => $dir, config => "quality: 44\n", env => { SNAPWICK => 'other.cfg' });
    is $calls->[0][1], '/jpgq=44', 'snapwick.cfg wins over SNAPWICK';
    ($r, $calls) = snap(dir => $dir, args => ['-iview', $fake, '-configure', 'missing.cfg']);
    is $r->{out}, $missing_warning, 'a missing -configure file draws the warning';
    is $calls->[0][1], '/jpgq=70', 'and the defaults stand';
};

subtest 'hostile inputs: configuration files that are not regular or too large, a stale capture' => sub {
    for my $case (['/dev/zero', 'it is not a regular file'], ['fifo', 'it is not a regular file'],
                  ['big.cfg', 'it is larger than 1 MB']) {
        my ($file, $why) = @$case;
        my $dir = scratch_dir();
        system('mkfifo', "$dir/fifo") == 0 or die if $file eq 'fifo';
        spit("$dir/big.cfg", "# padding\n" x 120_000) if $file eq 'big.cfg';
        my ($r, $calls) = snap(dir => $dir, args => ['-iview', $fake, '-configure', $file]);
        like $r->{err}, qr/^Cannot read the configuration file \Q$file\E: $why$/m, "$file: refused";
        is_deeply $calls->[0], ['/capture=0', '/jpgq=70', '/convert=screenshot.jpg'], "$file: the defaults stand";
    }
    my $dir = scratch_dir();
    spit("$dir/screenshot.jpg", 'old capture');
    my ($r) = snap(dir => $dir, args => ['-iview', '/bin/true']);
    is $r->{status}, 3, 'a capture program that writes nothing: status 3, although an old capture was there';
    ok !-e "$dir/screenshot.jpg", 'the stale capture was removed first';
};

subtest 'capture mode check' => sub {
    for my $value ('3', '1.5', 'abc', '') {
        my ($r, $calls) = snap(config => "dimension: $value\nsleep: 0 \nloop: 2\n");
        my $warning = "Warning: $value is not a valid dimension (only 0, 1 and 2 are valid)\n"
                    . "snapwick will use the default value 0.\n\n";
        is scalar(() = $r->{out} =~ /\Q$warning\E/g), 2, "'$value': warning in every cycle";
        is_deeply [map { $_->[0] } @$calls], ['/capture=0', '/capture=0'], "'$value': mode 0";
    }
};

subtest 'time stamp' => sub {
    for my $date ('1', '1 ', '01', '1.0') {
        my ($r, $calls, $dir) = snap(config => "date: $date\noutput: shot\n");
        my ($stamp) = $calls->[0][2] =~ /^\/convert=shot(\d{14})\.jpg$/;
        ok $stamp, "date '$date': stamped name";
        my @t = localtime;
        my $now = sprintf '%d%02d%02d%02d%02d%02d', $t[5] + 1900, $t[4] + 1, @t[3, 2, 1, 0];
        cmp_ok abs($now - $stamp), '<=', 2, "date '$date': local time" if $stamp && substr($now, 0, 12) eq substr($stamp, 0, 12);
        ok -f "$dir/shot$stamp.jpg", "date '$date': file written";
    }
    for my $date ('yes', '2', '0') {
        my (undef, $calls) = snap(config => "date: $date\n");
        is $calls->[0][2], '/convert=screenshot.jpg', "date '$date': no stamp";
    }
    # Cycles shorter than a second: no capture replaces another.
    my $dir = scratch_dir();
    mkdir "$dir/arch";
    my ($r, $calls) = snap(dir => $dir, config => "date: 1\noutput: shot\nloop: 5\nsleep: 0.1\narchivedir: arch\n");
    is $r->{status}, 0, 'five quick cycles';
    my @kept = glob "$dir/arch/shot*.jpg";
    is scalar(@kept), 5, 'five captures in the archive directory' or diag "@kept";
    like $calls->[1][2], qr{^/convert=shot\d{14}(?:-\d+)?\.jpg$}, 'a counter after the stamp where needed';
};

subtest 'an interrupt that ends the capture program ends the cycles' => sub {
    my $dir = scratch_dir();
    spit("$dir/interrupted", "#!/bin/sh\nkill -INT \$\$\n", 0755);
    my ($r, $calls) = snap(dir => $dir, config => "loop: 5\nsleep: 1\n", args => ['-iview', "$dir/interrupted"]);
    is $r->{signal}, 2, 'ended by SIGINT';
    ok !-e "$dir/screenshot.jpg", 'after the first cycle';
};

subtest 'repeat decision' => sub {
    my @cases = (
        # config, cycles, verbose loop lines
        ["loop: 3\n", 1, []],
        ["sleep: 0 \nloop: 3\n", 3, ['Loop number 1', "I'm sleeping 0  seconds", 'Loop number 2',
                                     "I'm sleeping 0  seconds", 'Loop number 3']],
        ["sleep: 0.2\nloop: 1.5\n", 2, ['Loop number 1', "I'm sleeping 0.2 seconds", 'Loop number 2']],
        ["sleep: 0.1\n", 1, ['Loop number 1']],
        ["sleep: 0.1\nloop: 0\n", 1, ['Loop number 1']],
        ["sleep: -1\nloop: 2\n", 2, ['Loop number 1', "I'm sleeping -1 seconds", 'Loop number 2']],
        ["sleep: 1\nloop: 2\n", 2, ['Loop number 1', "I'm sleeping 1 seconds", 'Loop number 2']],
    );
    for my $c (@cases) {
        my ($config, $cycles, $lines) = @$c;
        my $start = time;
        my ($r, $calls) = snap(config => $config, args => ['-iview', $fake, '-verbose']);
        (my $name = $config) =~ s/\n/|/g;
        is scalar(@$calls), $cycles, "'$name': cycles";
        is_deeply [grep { /^(Loop number|I'm sleeping)/ } split /\n/, $r->{out}], $lines, "'$name': lines";
        is scalar(() = $r->{out} =~ /^I'm making the screenshot\.$/mg), $cycles, "'$name': one line per cycle";
    }
};

subtest 'cycles: names, directories, archive' => sub {
    my $dir = scratch_dir();
    mkdir "$dir/sub dir";
    mkdir "$dir/arch";
    mkdir "$dir/my tools";
    copy($fake, "$dir/my tools/fake cap") && chmod 0755, "$dir/my tools/fake cap";
    spit("$dir/arch/shot.jpg", 'old');
    my ($r, $calls) = snap(dir => $dir, config => "output: sub dir/shot\narchivedir: arch\n",
                           args => ['-iview', "$dir/my tools/fake cap", '-verbose']);
    is $r->{status}, 0;
    is_deeply $calls, [['/capture=0', '/jpgq=70', '/convert=sub dir/shot.jpg']], 'names with spaces stay one argument';
    ok !-e "$dir/sub dir/shot.jpg", 'moved away';
    like slurp("$dir/arch/shot.jpg"), qr/^\xff\xd8/, 'archived under its file name, replacing the old one';
    like $r->{out}, qr/^I'm archiving sub dir\/shot\.jpg in arch $/m, 'archive line';

    ($r, $calls) = snap(dir => $dir, config => "archivedir: missing\n", args => ['-iview', $fake, '-verbose']);
    is $r->{status}, 0, 'a failed move does not end the run';
    ok -f "$dir/screenshot.jpg", 'capture stays';
    like $r->{err}, qr/^Cannot move screenshot\.jpg to missing: No such file or directory$/m, 'reason on stderr';
    like $r->{out}, qr/^I'm archiving screenshot\.jpg in missing $/m, 'archive line all the same';

    ($r, $calls) = snap(config => "sleep: 0 \nloop: 2\n", env => { CAPTURE_WRITE => 0 });
    is $r->{status}, 3, 'no capture file: non-zero status';
    is $r->{err}, "$fake did not write screenshot.jpg\n" x 2, 'reported in every cycle';
    is scalar(@$calls), 2, 'the cycles go on';
};

subtest 'FTP upload' => sub {
    my $ftp = start_ftp();
    mkdir "$ftp->{home}/up";
    my $settings = "ftphost: $ftp->{host}\nftpuser: $ftp->{user}\nftppassword: $ftp->{password}\n";
    my $dir = scratch_dir();
    mkdir "$dir/arch";
    my ($r) = snap(dir => $dir, config => $settings . "ftpdirectory: up\narchivedir: arch\n",
                   args => ['-iview', $fake, '-verbose']);
    is $r->{status}, 0, 'upload run';
    is slurp("$ftp->{home}/up/screenshot.jpg"), slurp("$dir/arch/screenshot.jpg"), 'uploaded bytes are identical';
    like $r->{out}, qr/^You are using ftp feature with these settings:\nFtp host \Q$ftp->{host}\E\nUser snap\nBinary\nDirectory: up\nRemote filename: screenshot\n/m,
        'settings summary';
    unlike $r->{out} . $r->{err}, qr/\Q$ftp->{password}\E/, 'no password shown';

    ($r) = snap(config => $settings . "output: top\n", args => ['-iview', $fake, '-verbose']);
    is $r->{status}, 0;
    ok -f "$ftp->{home}/top.jpg", 'no directory change without ftpdirectory';
    like $r->{out}, qr/^Directory: $/m, 'empty directory line';

    my $refusing = start_ftp(writable => 0);
    my $closed = free_port();
    my @failures = (
        ["ftphost: 127.0.0.1:$closed\n", qr/^Cannot connect to 127\.0\.0\.1:$closed: .+\n\z/],
        ["ftphost: $ftp->{host}\nftpuser: snap\nftppassword: wrong-pw\n", qr/^Cannot login .+\n\z/s],
        [$settings . "ftpdirectory: nowhere\n", qr/^Cannot change working directory .+\n\z/s],
        ["ftphost: $refusing->{host}\nftpuser: snap\nftppassword: $ftp->{password}\n", qr/^put failed .+\n\z/s],
    );
    for my $f (@failures) {
        my ($config, $message) = @$f;
        my $dir = scratch_dir();
        mkdir "$dir/arch";
        my ($r, $calls) = snap(dir => $dir, config => $config . "archivedir: arch\nsleep: 0 \nloop: 3\n");
        (my $name = $r->{err}) =~ s/\n.*//s;
        isnt $r->{status}, 0, "$name: non-zero status";
        like $r->{err}, $message, "$name: message";
        is scalar(@$calls), 1, "$name: no further cycles";
        ok -f "$dir/screenshot.jpg" && !-e "$dir/arch/screenshot.jpg", "$name: no archive step";
        unlike $r->{out} . $r->{err}, qr/\Q$ftp->{password}\E|wrong-pw/, "$name: no password in the output";
    }
};

done_testing;
