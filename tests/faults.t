# Packed executables under concurrency and faults: simultaneous first runs,
# first runs killed during extraction, damaged payloads.
use strict;
use warnings;
use Test::More;
use FindBin;
use lib "$FindBin::Bin/lib";
use TestKit qw(build_dir scratch_dir slurp spit);
use MoxPayload qw(write_packed run_packed);
use File::Find;
use Time::HiRes qw(time sleep);

my $snapwick = build_dir() . '/snapwick';
my $trials = $ENV{MOX_FAULT_TRIALS} || 10;

# Starts the command in its own process group with output to files.
sub start {
    my ($cmd, $env, $out) = @_;
    my $pid = fork // die $!;
    if (!$pid) {
        setpgrp 0, 0;
        %ENV = (%ENV, %$env);
        delete $ENV{$_} for grep { /^MOX_/ } keys %ENV;
        open STDOUT, '>', "$out.out" or die;
        open STDERR, '>', "$out.err" or die;
        exec @$cmd or exit 127;
    }
    return $pid;
}
sub wait_status { waitpid($_[0], 0); $? & 127 ? 128 + ($? & 127) : $? >> 8 }

sub files_below {
    my ($d) = @_;
    my @f;
    find({ wanted => sub { push @f, $File::Find::name }, no_chdir => 1 }, $d) if -d $d;
    return [sort @f];
}

subtest '20 simultaneous first runs' => sub {
    my $dir = scratch_dir();
    mkdir "$dir/tmp";
    my @pids = map { start([$snapwick, '-help'], { TMPDIR => "$dir/tmp" }, "$dir/run$_") } 1 .. 20;
    my @status = map { wait_status($_) } @pids;
    is_deeply \@status, [(1) x 20], 'every run ends with the status of -help';
    my @outs = map { slurp("$dir/run$_.out") } 1 .. 20;
    like $outs[0], qr/^\nusage:/, 'usage text';
    is scalar(grep { $_ eq $outs[0] } @outs), 20, 'identical output';
    is join('', map { slurp("$dir/run$_.err") } 1 .. 20), '', 'no messages';
};

subtest 'first runs killed during extraction' => sub {
    my $dir = scratch_dir();
    my $ok = 0;
    for my $trial (1 .. $trials) {
        my $tmp = "$dir/tmp$trial";
        mkdir $tmp;
        my $pid = start([$snapwick, '-help'], { TMPDIR => $tmp }, "$dir/killed");
        sleep rand(0.35);
        kill 'KILL', -$pid;
        waitpid $pid, 0;
        my $r = run_packed($snapwick, ['-help'], tmpdir => $tmp, env => { PERL5LIB => undef });
        $ok++ if $r->{status} == 1 && $r->{out} =~ /^\nusage:/ && $r->{err} eq '';
        diag "trial $trial: $r->{status} $r->{err}" unless $r->{status} == 1;
    }
    is $ok, $trials, "the next run succeeds after each of $trials killed first runs";
};

subtest 'damaged payloads' => sub {
    my $dir = scratch_dir();
    my $good = "$dir/good";
    # A native library's bytes: a record name that runs into them is long
    # and full of dots.
    my ($library) = grep { -f } map { "$_/auto/Storable/Storable.so" } @INC;
    my $blob = slurp($library);
    my $layout = write_packed($good, records => [['Greet.pm', "package Greet; 1;\n"], ['auto/Blob/blob.dat', $blob]],
        archive => { 'script/main.pl' => 'print "fine\n";', 'lib/Big.pm' => "1;\n" x 500 });
    my $bytes = slurp($good);
    my $record = $layout->{data_pos};
    my $cd = rindex($bytes, "PK\001\002");
    my $eocd = rindex($bytes, "PK\005\006");
    my @cases = (
        ['record name length past the end', $record + 4, pack('N', 0x7fffffff)],
        ['record content length past the end', $record + 8 + 17, pack('N', 0x7ffffff0)],
        ['record tag damaged', $record, 'FILX'],
        ['record name swallowing a long record', $record + 4, pack('N', index($bytes, $blob) + length($blob) - 100 - $record - 8)],
        ['payload length past the start', length($bytes) - 12, pack('N', 0xfffffff0)],
        ['central directory signature', $cd, 'XXXX'],
        ['central directory offset', $eocd + 16, pack('V', 12)],
        ['local header signature', $layout->{start_pos}, 'PK' . "\x00\x00"],
    );
    for my $case (@cases) {
        my ($what, $at, $patch) = @$case;
        my $exe = "$dir/damaged";
        my $copy = $bytes;
        substr($copy, $at, length $patch) = $patch;
        spit($exe, $copy, 0755);
        my $work = scratch_dir();
        mkdir "$work/tmp";
        my $t0 = time;
        my $r = run_packed($exe, [], tmpdir => "$work/tmp", cwd => $work, env => { HOME => $work });
        my $took = time - $t0;
        ok $r->{status} != 0 && $r->{err} =~ /\S/ || $r->{status} == 0 && $r->{out} eq "fine\n",
            "$what: a failure status with a message, or a correct run" or diag explain $r;
        is $r->{signal}, 0, "$what: no signal";
        cmp_ok $took, '<', 5, "$what: ends promptly (" . sprintf('%.2f s', $took) . ')';
        my @outside = grep { !m{^\Q$work\E(?:/tmp(?:/mox-[^/]+(?:/.*)?)?)?\z} } @{ files_below($work) };
        is_deeply \@outside, [], "$what: nothing written outside the private directory";
        is_deeply [grep { /\.partial\z/ } @{ files_below($work) }], [], "$what: no temporary file left";
    }

    # A private directory that holds the archive's tree already: the damage
    # is found when the entry script's copy is written.
    my $private = scratch_dir();
    my $app = "$dir/app";
    write_packed($app, archive => { 'script/main.pl' => 'print "fine\n";' });
    is run_packed($app, [], tmpdir => $private, env => { MOX_GLOBAL_TEMP => $private })->{out}, "fine\n",
        'a run with the intact file writes the tree';
    my $copy = slurp($app);
    # The CRC of the script's central directory entry (the last one).
    substr($copy, index($copy, 'script/main.pl', rindex($copy, "PK\001\002")) - 46 + 16, 4) = 'XXXX';
    spit("$dir/damaged", $copy, 0755);
    my $r = run_packed("$dir/damaged", [], tmpdir => $private, env => { MOX_GLOBAL_TEMP => $private });
    like $r->{err}, qr{Cannot read script/main\.pl from the archive: it is damaged}, 'the damaged script is refused';
    is_deeply [grep { /\.partial\z/ } @{ files_below($private) }], [], 'and leaves no temporary file';
};

# The launcher's embedded frames (zstd), a deflated and a stored record: a
# damaged one is refused with a message naming what was being written or
# read, never loaded, and nothing of it is left; a carried library that the
# machine's own stands in for is never read.
subtest 'damaged embedded files and records' => sub {
    my $bytes = slurp($snapwick);
    my @cases;
    while ($bytes =~ /\nmox-embedded (\S+) (\d+) \d+ zstd\n/g) {
        my ($name, $stored) = ($1, $2);
        my $frame = index($bytes, "\x28\xb5\x2f\xfd", pos $bytes);
        # The host is written under the program's name.
        my $written = $name eq 'mox-host' ? 'host/damaged' : $name;
        push @cases, ["embedded $name", $frame + int($stored / 2), qr/writing \S+\/\Q$written\E failed - aborting with 5\./,
                      $name =~ /^libcrypt/];
        # A frame that claims the format of zstd's 0.7 release, which the
        # launcher does not read.
        push @cases, ["embedded $name in an old zstd format", $frame, $cases[-1][2], $cases[-1][3], "\x27\xb5\x2f\xfd"]
            if $name =~ /^libmox-host/;
    }
    cmp_ok scalar @cases, '>=', 3, 'the embedded frames found';
    # Records the program's start reads, one deflated and two stored (the
    # native start-up reads DynaLoader's to learn whether it hooks itself); a
    # record's content follows the tag, the name's length, the name and its
    # lengths.
    my @records = @{ MoxPayload::inspect($snapwick)->{records} };
    for my $name ('warnings.pm', 'strict.pm', 'DynaLoader.pm') {
        my ($record) = grep { $_->{name} eq $name } @records;
        ok $record, "a record $name to damage" or return;
        my $content = $record->{offset} + 8 + length("$record->{crc}/$name") + ($record->{deflated} ? 8 : 4);
        push @cases, [($record->{deflated} ? 'deflated' : 'stored') . " record $name", $content + int($record->{stored} / 2),
                      qr/Damaged record "\w+\/\Q$name\E"/];
    }
    for my $case (@cases) {
        my ($what, $at, $message, $machine_has_one, $replacement) = @$case;
        my $copy = $bytes;
        substr($copy, $at, 4) = $replacement // ~substr($copy, $at, 4);
        my $dir = scratch_dir();
        mkdir "$dir/tmp";
        spit("$dir/damaged", $copy, 0755);
        my $r = run_packed("$dir/damaged", ['-help'], tmpdir => "$dir/tmp", cwd => $dir);
        my $ran = $r->{status} == 1 && $r->{out} =~ /^usage:/m && $r->{err} eq '';
        if ($machine_has_one && $ran) {
            pass "$what: the machine's own library is used";
        } else {
            ok $r->{status} != 0 && !$r->{signal} && !$ran, "$what: a failure status, no signal" or diag explain $r;
            like $r->{err}, $message, "$what: the message names it";
        }
        is_deeply [grep { /\.partial\z/ } @{ files_below($dir) }], [], "$what: no temporary file left";
    }
};

# Copies in the cache of the right size whose content was lost (zeroed, as
# a disk that lost a written file's blocks leaves them): each kind is
# written again, and the run goes on. The modules are served by the native
# start-up and, with MOX_GLOBAL_DEBUG, by the bootstrap.
subtest 'copies in the cache of the right size with other content' => sub {
    my @cases = (
        ['the interpreter library',       qr{/libperl\.so\.[\d.]+\z}],
        ["the host's library",            qr{/libmox-host\.so\z}],
        ['the native extensions',         qr{/[0-9a-f]{8}\.so\z}],
        ['the native extensions, debugging output', qr{/[0-9a-f]{8}\.so\z}, { MOX_GLOBAL_DEBUG => 1 }],
        ['the modules',                   qr{/[0-9a-f]{8}\.pm\z}],
        ['the modules, debugging output', qr{/[0-9a-f]{8}\.pm\z}, { MOX_GLOBAL_DEBUG => 1 }],
        ['the program',                   qr{/[0-9a-f]{8}\.pl\z}],
    );
    for my $case (@cases) {
        my ($what, $pattern, $env) = @$case;
        my $dir = scratch_dir();
        my $r = run_packed($snapwick, ['-help'], tmpdir => $dir);
        my %copies = map { $_ => slurp($_) } grep { $_ =~ $pattern && -f } @{ files_below($dir) };
        ok %copies, "$what: copies in the cache" or next;
        spit($_, "\0" x length $copies{$_}) for keys %copies;
        for my $run (1, 2) {
            $r = run_packed($snapwick, ['-help'], tmpdir => $dir, env => $env);
            ok $r->{status} == 1 && $r->{out} =~ /^usage:/m, "$what: run $run after the damage starts" or diag $r->{err};
        }
        is_deeply [grep { slurp($_) ne $copies{$_} } sort keys %copies], [], "$what: written again";
    }
};

done_testing;
