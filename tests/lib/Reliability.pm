package Reliability;
# Scenarios of the reliability and security suite. Each takes a size factor
# (1 for the full counts) and returns rows: {scenario, trials, passed,
# failure}, where failure describes the first failed trial.
use strict;
use warnings;
use Exporter 'import';
use File::Find;
use File::Path qw(rmtree);
use POSIX qw(WNOHANG floor);
use Time::HiRes qw(time sleep);
use TestKit qw(build_dir source_dir scratch_dir slurp spit run user_name cache_dir start_ftp);
use MoxPayload qw(zip_of inspect);
use PackedRun qw(mox_pack);
use MOX::Zip::Segments;

our @EXPORT_OK = qw(scenarios print_table);

my $usage_start = qr/\A\nusage:\n        snapwick \[-options \.\.\.\] \n/;

sub snapwick { build_dir() . '/snapwick' }
sub mox      { build_dir() . '/mox' }
sub count    { my ($full, $scale) = @_; my $n = floor($full * $scale); $n < 1 ? 1 : $n }

# ---- running ---------------------------------------------------------------

# Starts a command in its own process group, output to files; the protocol
# variables are cleared, env => {...} adds or removes.
sub start {
    my ($cmd, %opt) = @_;
    my $base = $opt{output} || die;
    my $pid = fork // die "fork: $!";
    if (!$pid) {
        setpgrp 0, 0;
        delete $ENV{$_} for grep { /^MOX_/ } keys %ENV;
        delete $ENV{PERL5LIB};
        for my $k (keys %{ $opt{env} || {} }) {
            if (defined $opt{env}{$k}) { $ENV{$k} = $opt{env}{$k} } else { delete $ENV{$k} }
        }
        chdir $opt{cwd} or exit 126 if $opt{cwd};
        open STDIN, '<', '/dev/null';
        open STDOUT, '>', "$base.out" or exit 126;
        open STDERR, '>', "$base.err" or exit 126;
        exec @$cmd or exit 127;
    }
    return { pid => $pid, base => $base, started => time, timeout => $opt{timeout} };
}

# Waits for a started command; kills its group when it passes its time-out.
sub finish {
    my ($job) = @_;
    my $status;
    while (1) {
        my $done = waitpid($job->{pid}, $job->{timeout} ? WNOHANG : 0);
        if ($done == $job->{pid}) { $status = $?; last }
        if ($job->{timeout} && time - $job->{started} > $job->{timeout}) {
            kill 'KILL', -$job->{pid};
            waitpid($job->{pid}, 0);
            $job->{timed_out} = 1;
            $status = $?;
            last;
        }
        sleep 0.01;
    }
    my %r = (%$job, secs => time - $job->{started}, signal => $status & 127, status => $status >> 8,
             # A job killed before it opened its output has none.
             out => -e "$job->{base}.out" ? scalar slurp("$job->{base}.out") // "" : "",
             err => -e "$job->{base}.err" ? scalar slurp("$job->{base}.err") // "" : "");
    unlink "$job->{base}.out", "$job->{base}.err";
    return \%r;
}

sub run_one { finish(start(@_)) }

# Runs jobs (array of [cmd, %opt]) with at most $width at a time.
sub run_parallel {
    my ($width, @jobs) = @_;
    my (@running, @results);
    my $i = 0;
    while ($i < @jobs || @running) {
        while (@running < $width && $i < @jobs) {
            my ($cmd, %opt) = @{ $jobs[$i] };
            push @running, [$i++, start($cmd, %opt)];
        }
        my $first = shift @running;
        $results[ $first->[0] ] = finish($first->[1]);
    }
    return @results;
}

sub describe {
    my ($r) = @_;
    return 'timed out' if $r->{timed_out};
    return "signal $r->{signal}" if $r->{signal};
    (my $err = $r->{err}) =~ s/\s+/ /g;
    $err = substr($err, 0, 120);
    return "status $r->{status}: $err";
}

sub row {
    my ($scenario, $results, $ok) = @_;
    my @failed = grep { !$ok->($_) } @$results;
    return { scenario => $scenario, trials => scalar @$results, passed => @$results - @failed,
             failure => @failed ? (ref $failed[0] ? describe($failed[0]) : $failed[0]) : '' };
}

sub help_ok { my ($r) = @_; !$r->{timed_out} && !$r->{signal} && $r->{status} == 1 && $r->{out} =~ $usage_start && $r->{err} eq '' }

sub files_below {
    my ($dir) = @_;
    my @f;
    # A directory may vanish while it is walked (a watcher removing it).
    local $SIG{__WARN__} = sub { };
    eval {
        find({ no_chdir => 1, wanted => sub { push @f, substr($File::Find::name, length($dir) + 1) if $File::Find::name ne $dir } }, $dir)
            if -d $dir;
        1;
    } or return [sort @f, '(changing)'];
    return [sort @f];
}

sub cache_dir_of { my ($base) = @_; cache_dir($base, snapwick()) }

# ---- 1. load ---------------------------------------------------------------

sub load {
    my ($scale) = @_;
    my $dir = scratch_dir();
    my ($reference, $tmp) = ("$dir/reference", "$dir/tmp");
    mkdir $_ for $reference, $tmp;
    run_one([snapwick(), '-help'], env => { TMPDIR => $reference }, output => "$dir/ref");
    my $one_run = files_below(cache_dir_of($reference));
    my %env = (env => { TMPDIR => $tmp }, timeout => 60);
    my $n = count(50, $scale);
    my @cold = run_parallel($n, map { [[snapwick(), '-help'], %env, output => "$dir/cold$_"] } 1 .. $n);
    my @warm = run_parallel($n, map { [[snapwick(), '-help'], %env, output => "$dir/warm$_"] } 1 .. $n);
    my @row  = map { run_one([snapwick(), '-help'], %env, output => "$dir/seq") } 1 .. count(200, $scale);
    my %in_one = map { $_ => 1 } @$one_run;
    my %in_load = map { $_ => 1 } @{ files_below(cache_dir_of($tmp)) };
    my @other = ((map { "+$_" } grep { !$in_one{$_} } sort keys %in_load), (map { "-$_" } grep { !$in_load{$_} } sort keys %in_one));
    rmtree($dir);
    return (row("load: $n simultaneous cold first runs", \@cold, \&help_ok),
            row("load: $n simultaneous warm runs", \@warm, \&help_ok),
            row('load: ' . scalar(@row) . ' runs in a row', \@row, \&help_ok),
            row('load: the cache holds exactly the files of one run', [@other ? "other files: @other[0 .. ($#other < 2 ? $#other : 2)]" : 1],
                sub { $_[0] eq 1 }));
}

# ---- 2. crashes -------------------------------------------------------------

# The phase a killed first run had reached, from what it left behind.
sub phase_reached {
    my ($base) = @_;
    my $cache = cache_dir_of($base);
    return 'launcher' unless $cache && -d $cache;
    my @files = @{ files_below($cache) };
    return 'inc' if grep { m{^inc(?:\.|/|\z)} } @files;
    return 'records' if grep { /^[0-9a-f]{8}\./ } @files;
    return 'launcher';
}

sub crashes {
    my ($scale) = @_;
    my $dir = scratch_dir();
    mkdir "$dir/probe";
    my $cold = run_one([snapwick(), '-help'], env => { TMPDIR => "$dir/probe" }, output => "$dir/probe-run")->{secs};
    my (@results, %phases);
    for my $trial (1 .. count(60, $scale)) {
        my $tmp = "$dir/t$trial";
        mkdir $tmp;
        my $job = start([snapwick(), '-help'], env => { TMPDIR => $tmp }, output => "$dir/killed");
        # A third of the kills each early (the launcher writing its files),
        # mid-way (records) and late (the archive's tree).
        my $window = ([0, 0.04], [0.04, $cold * 0.5], [$cold * 0.5, $cold * 1.1])[$trial % 3];
        sleep $window->[0] + rand($window->[1] - $window->[0]);
        kill 'KILL', -$job->{pid};
        finish($job);
        $phases{ phase_reached($tmp) }++;
        push @results, run_one([snapwick(), '-help'], env => { TMPDIR => $tmp }, output => "$dir/next", timeout => 30);
        rmtree($tmp);
    }
    rmtree($dir);
    my $spread = join ', ', map { "$_ $phases{$_}" } sort keys %phases;
    return row("crashes: SIGKILL during the first run ($spread), then a run", \@results, \&help_ok);
}

# ---- 3. disk and directories -------------------------------------------------

sub full_disk {
    my ($scale) = @_;
    my $dir = scratch_dir();
    my @results;
    my $size = 24 * 1024 * 1024;
    require Archive::Zip;
    # The tree holds every member of the packed file's archive but native
    # libraries and shlib/ programs.
    my $members = grep { !$_->isDirectory && $_->fileName !~ m{\A/?shlib/|\.so\z} }
        Archive::Zip->new(snapwick())->members;
    # Room for all but this much of what the first run writes (about 10 MB):
    # it runs out in the launcher's files, the records, or the archive's tree.
    my @leave = map { $_ * 1024 * 1024 } 1, 4.5, 7.5, 2.5, 6;
    for my $trial (1 .. count(5, $scale < 0.6 ? 0.6 : $scale)) {
        my $leave = $leave[($trial - 1) % @leave];
        my $script = "head -c " . ($size - $leave) . " /dev/zero > /small/filler 2>/dev/null || true\n"
            . "TMPDIR=/small " . snapwick() . " -help >$dir/out1 2>$dir/err1; echo \"first \$?\"\n"
            . "echo \"partial \$(find /small -name '*.partial' | wc -l)\"\n"
            . "echo \"inc \$(find /small/mox-*/cache-*/inc -type f 2>/dev/null | wc -l)\"\n"
            . "cat $dir/err1; rm -f /small/filler\n"
            . "TMPDIR=/small " . snapwick() . " -help >$dir/out2 2>$dir/err2; echo \"second \$?\"; cat $dir/err2\n";
        my $r = run_one(['bwrap', '--dev-bind', '/', '/', '--size', $size, '--tmpfs', '/small', 'sh', '-c', $script],
                        output => "$dir/disk", timeout => 60);
        my ($first, $partial, $inc, $err1, $second) =
            $r->{out} =~ /\Afirst (\d+)\npartial (\d+)\ninc (\d+)\n(.*?)second (\d+)\n/s;
        # The first run either ends with a message, or does its work (the
        # help text) without what did not fit, such as the archive's tree.
        my $worked = $first == 1 && slurp("$dir/out1") =~ $usage_start;
        push @results, !defined $first ? "no result: $r->{out}$r->{err}"
            : !$worked && $err1 !~ /\S/ ? "first run status $first without a message"
            : $partial ? "$partial temporary files left behind"
            : $inc && $inc != $members ? "an incomplete archive tree ($inc of $members files) left in place"
            : $second != 1 ? "second run status $second" : 1;
    }
    rmtree($dir);
    return row('disk: base directory fills during the first run; message, then a run with room', \@results,
               sub { $_[0] eq 1 });
}

sub read_only_base {
    my $dir = scratch_dir();
    mkdir "$dir/$_" for qw(ro rw);
    my $r = run_one(['bwrap', '--dev-bind', '/', '/', '--ro-bind', "$dir/ro", "$dir/ro", snapwick(), '-help'],
                    env => { TMPDIR => "$dir/ro", TEMP => "$dir/rw" }, output => "$dir/run", timeout => 30);
    my $ok = help_ok($r) && -d cache_dir_of("$dir/rw") && !@{ files_below("$dir/ro") };
    rmtree($dir);
    return row('disk: a read-only base directory is skipped for the next candidate', [$ok ? 1 : describe($r)],
               sub { $_[0] eq 1 });
}

sub cleaned_cache {
    my ($scale) = @_;
    my $dir = scratch_dir();
    mkdir "$dir/tmp";
    my %env = (env => { TMPDIR => "$dir/tmp" }, output => "$dir/run", timeout => 30);
    run_one([snapwick(), '-help'], %env);
    my $cache = cache_dir_of("$dir/tmp");
    # What a run writes again when the archive's tree is there: a first run
    # also loads what writes the tree.
    unlink map { "$cache/$_" } grep { !m{^inc(?:/|\z)} && -f "$cache/$_" } @{ files_below($cache) };
    run_one([snapwick(), '-help'], %env);
    # Of those, what a run needs whatever else is there: each file that it
    # writes again when only that one is gone (the runtime's seldom used
    # parts are compiled, and so written, only when another file is missing).
    my @written = grep { !m{^inc(?:/|\z)} } @{ files_below($cache) };
    my @restorable = grep { unlink "$cache/$_"; run_one([snapwick(), '-help'], %env); -e "$cache/$_" } @written;
    unlink map { "$cache/$_" } @written;
    run_one([snapwick(), '-help'], %env);
    my @results;
    for my $trial (1 .. count(20, $scale)) {
        my @files = grep { -f "$cache/$_" } @{ files_below($cache) };
        my @gone = grep { rand() < 0.3 } @files;
        unlink map { "$cache/$_" } @gone;
        rmtree("$cache/inc") if $trial % 5 == 0;
        my $r = run_one([snapwick(), '-help'], %env);
        my @missing = grep { !-e "$cache/$_" } @restorable;
        push @results, !help_ok($r) ? describe($r) : @missing ? "not restored: @missing[0 .. 0]" : 1;
    }
    rmtree($dir);
    return row('disk: files removed from the cache directory, then a run', \@results, sub { $_[0] eq 1 });
}

# ---- 4. hostile directories --------------------------------------------------

sub hostile_dirs {
    my $dir = scratch_dir();
    my $user_dir = 'mox-' . user_name();
    my @results;
    my %setups = (
        'owned by another user' => sub { mkdir "$_[0]/$user_dir", 0700; system('chown', 'nobody', "$_[0]/$user_dir") },
        'a symbolic link'       => sub { mkdir "$_[0]/victim"; symlink "$_[0]/victim", "$_[0]/$user_dir" },
        'writable by others'    => sub { mkdir "$_[0]/$user_dir"; chmod 0777, "$_[0]/$user_dir" },
    );
    for my $case (sort keys %setups) {
        for my $program (['launcher', [snapwick(), '-help']],
                         ['bootstrap script', ['perl', source_dir() . '/script/mox.pl', '-e1']]) {
            my $base = scratch_dir();
            $setups{$case}->($base);
            my $r = run_one($program->[1], env => { TMPDIR => $base, PERL5LIB => source_dir() . '/lib', USER => user_name() },
                            output => "$dir/run", timeout => 30);
            my $inside = -l "$base/$user_dir" ? files_below("$base/victim") : files_below("$base/$user_dir");
            push @results, $r->{status} == 0 ? "$program->[0], $case: accepted"
                : $r->{err} !~ /\Q$user_dir\E.*(?:link|owned|writable)/i ? "$program->[0], $case: " . describe($r)
                : @$inside ? "$program->[0], $case: wrote @$inside" : 1;
            rmtree($base);
        }
    }
    rmtree($dir);
    return (row('hostile: per-user directory of another user, a link, writable by others', \@results,
                sub { $_[0] eq 1 }),
            planted_link());
}

# A program that plants links in its clean-mode private directory; removal
# must not follow them.
sub planted_link {
    my $dir = scratch_dir();
    mkdir "$dir/victim";
    spit("$dir/victim/keep", "precious\n");
    zip_of({ 'script/main.pl' => qq{symlink '$dir/victim', "\$ENV{MOX_TEMP}/dir-link" or die;\n}
             . qq{symlink '$dir/victim/keep', "\$ENV{MOX_TEMP}/file-link" or die; print "planted\\n";\n} })
        ->writeToFileNamed("$dir/plant.mox");
    run([mox(), '-q', '-B', "-O$dir/plant", "$dir/plant.mox"], env => { TMPDIR => "$dir/packtmp", PERL5LIB => undef });
    mkdir "$dir/tmp";
    my $r = run_one(["$dir/plant"], env => { TMPDIR => "$dir/tmp", MOX_GLOBAL_CLEAN => 1 }, output => "$dir/run",
                    timeout => 30);
    my $result = $r->{out} ne "planted\n" ? describe($r)
        : !-f "$dir/victim/keep" || slurp("$dir/victim/keep") ne "precious\n" ? 'the victim was touched'
        : @{ files_below("$dir/tmp") } ? 'the private directory stayed' : 1;
    rmtree($dir);
    return row('hostile: links planted in a clean-mode private directory; victim untouched', [$result],
               sub { $_[0] eq 1 });
}

# ---- 5. damaged executables ---------------------------------------------------

# A small packed program and the regions of its payload.
sub mutation_target {
    my ($dir) = @_;
    zip_of({ 'lib/' => '', 'script/' => '', 'lib/Helper.pm' => "package Helper; sub word { 'fine' } 1;\n" . ("# padding\n" x 200),
             'script/main.pl' => "use Helper; print Helper::word(), qq{\\n};\n" })->writeToFileNamed("$dir/app.mox");
    run([mox(), '-q', '-B', "-O$dir/app", "$dir/app.mox"], env => { TMPDIR => "$dir/packtmp", PERL5LIB => undef });
    rmtree("$dir/packtmp");
    my $bytes = slurp("$dir/app");
    my $view = inspect("$dir/app");
    my $size = length $bytes;
    my (@headers, @contents);
    for my $r (@{ $view->{records} }) {
        my $l = 9 + length $r->{name};
        my $lengths = $r->{deflated} ? 8 : 4;
        push @headers, [$r->{offset}, 8], [$r->{offset} + 8 + $l, $lengths];
        push @contents, [$r->{offset} + 8 + $l + $lengths, $r->{stored}] if $r->{stored};
    }
    return { bytes => $bytes, size => $size, data_pos => $view->{data_pos},
             regions => { trailer => [[$size - 12, 12]], 'record headers' => \@headers, 'record contents' => \@contents,
                          'central directory' => [$view->{central_directory}],
                          'local headers' => [map { [$_, 30] } @{ $view->{local_headers} }] } };
}

sub mutate {
    my ($target) = @_;
    my $bytes = $target->{bytes};
    my @kinds = sort keys %{ $target->{regions} };
    my $kind = $kinds[rand @kinds];
    my $regions = $target->{regions}{$kind};
    my ($start, $len) = @{ $regions->[rand @$regions] };
    my $at = $start + int rand $len;
    my $how = rand;
    if ($how < 0.15) {
        return ("$kind: truncated at $at", substr($bytes, 0, $at));
    } elsif ($how < 0.35) {
        my $value = (0, 0xffffffff, 0x7fffffff, int rand 2**32, 12, length $bytes)[rand 6];
        substr($bytes, $at, 4) = pack('N', $value) if $at + 4 <= length $bytes;
        return ("$kind: 4 bytes at $at set to $value", $bytes);
    }
    my $flips = 1 + int rand 3;
    for (1 .. $flips) {
        my $p = $start + int rand $len;
        substr($bytes, $p, 1) = chr(ord(substr($bytes, $p, 1)) ^ (1 << int rand 8));
    }
    return ("$kind: $flips bit flips near $at", $bytes);
}

# Runs trials copies of a packed program, width at a time, each made by
# $mutate->() (what was changed, and the bytes) and run in a directory of
# its own; $judge->(run, directory) says 1 or what went wrong. Returns the
# pairs [what was changed, verdict].
sub run_mutants {
    my ($dir, $trials, $width, $limit, $mutate, $judge) = @_;
    my @judged;
    while (@judged < $trials) {
        my @batch;
        for my $w (1 .. $width) {
            last if @judged + @batch >= $trials;
            my $work = "$dir/w$w";
            rmtree($work);
            mkdir $work;
            mkdir "$work/tmp";
            my ($what, $bytes) = $mutate->();
            spit("$work/app", $bytes, 0755);
            push @batch, [$what, $work];
        }
        my @runs = run_parallel(scalar @batch, map {
            [["$_->[1]/app"], cwd => $_->[1], env => { TMPDIR => "$_->[1]/tmp", HOME => $_->[1] },
             output => "$dir/out-" . $_->[1] =~ s{.*/}{}r, timeout => $limit] } @batch);
        push @judged, map { [$batch[$_][0], $judge->($runs[$_], $batch[$_][1])] } 0 .. $#batch;
    }
    return @judged;
}

# A damaged program's run: a correct one, or a failure with a message.
sub run_or_message {
    my ($r) = @_;
    return $r->{timed_out} ? 'timed out' : $r->{signal} ? "signal $r->{signal}"
         : ($r->{status} == 0 && $r->{out} eq "fine\n") || ($r->{status} != 0 && $r->{err} =~ /\S/) ? 1
         : "status $r->{status} without a correct run or a message";
}

sub mutations {
    my ($scale, $width) = @_;
    my $dir = scratch_dir();
    my $target = mutation_target($dir);
    # Two seconds a run; reduced runs share the machine with other tests, so
    # there the bound only catches hangs.
    my $limit = $scale >= 1 ? 2 : 6;
    my $failed = 0;
    my @judged = run_mutants($dir, count(5000, $scale), $width || 8, $limit, sub { mutate($target) }, sub {
        my ($r, $work) = @_;
        # (names read from a damaged directory may hold line breaks)
        my @outside = grep { !m{^(?:app|tmp(?:/mox-[^/]+(?:/.*)?)?)\z}s } @{ files_below($work) };
        my $verdict = @outside && !$r->{timed_out} && !$r->{signal} ? "wrote $outside[0]" : run_or_message($r);
        # MOX_RELIABILITY_KEEP names a directory that collects failing mutants.
        if ($verdict ne 1 && (my $keep = $ENV{MOX_RELIABILITY_KEEP})) {
            system('cp', "$work/app", "$keep/mutant-" . ++$failed);
        }
        return $verdict;
    });
    rmtree($dir);
    my %by_kind;
    $by_kind{ (split /:/, $_->[0])[0] }++ for @judged;
    my $spread = join ', ', map { "$_ $by_kind{$_}" } sort keys %by_kind;
    return row("damaged executables ($spread)", [map { $_->[1] eq 1 ? 1 : "$_->[0]: $_->[1]" } @judged],
               sub { $_[0] eq 1 });
}

# ---- 5b. members in segments: damaged, lying, interrupted ---------------------

# A small packed program whose archive holds a member in segments (of 128
# KB here), with where its segment list and its compressed bytes lie.
sub segmented_target {
    my ($dir) = @_;
    my $content = join '', map { sprintf "%08x%08x\n", $_ * 2654435761 % 2**32, $_ } 1 .. 50000;
    spit("$dir/data.dat", $content);
    my $zip = zip_of({ 'lib/' => '', 'script/' => '', 'script/main.pl' => "print qq{fine\\n};\n" });
    {
        local $MOX::Zip::Segments::SMALLEST_SEGMENTED = 1;
        local $MOX::Zip::Segments::SMALLEST_SEGMENT = 1 << 16;
        MOX::Zip::Segments::add_file($zip, "$dir/data.dat", 'lib/data.dat', 9) or die "cannot add data.dat\n";
        $zip->writeToFileNamed("$dir/app.mox");
    }
    run([mox(), '-q', '-B', "-O$dir/app", "$dir/app.mox"], env => { TMPDIR => "$dir/packtmp", PERL5LIB => undef });
    rmtree("$dir/packtmp");
    my $bytes = slurp("$dir/app");
    my $entry = rindex($bytes, 'lib/data.dat') - 46;
    die "no central directory entry\n" unless $entry > 0 && substr($bytes, $entry, 4) eq "PK\001\002";
    my ($compressed, $extra, $local) = unpack 'x20 V x6 v x10 V', substr($bytes, $entry, 46);
    my $field_at = $entry + 46 + length 'lib/data.dat';
    my @list = unpack 'V*', substr($bytes, $field_at + 4, $extra - 4);
    my $data_at = $local + 30 + length('lib/data.dat') + unpack('v', substr($bytes, $local + 28, 2));
    my @boundaries = (0);
    push @boundaries, $boundaries[-1] + $list[2 * $_] for 0 .. @list / 2 - 1;
    return { bytes => $bytes, content => $content, field_at => $field_at, list => \@list, data_at => $data_at,
             compressed => $compressed, boundaries => \@boundaries };
}

# A copy of the target whose segment list or compressed bytes are changed.
sub mutate_segments {
    my ($t) = @_;
    my $bytes = $t->{bytes};
    my @list = @{ $t->{list} };
    my $how = rand;
    if ($how < 0.3) {
        my $i = int rand @list;
        my $value = (0, 1, 0xffffffff, $list[$i] + 1, $list[$i] - 1, $list[rand @list], int rand 2**32)[rand 7];
        $list[$i] = $value % 2**32;
        substr($bytes, $t->{field_at} + 4, 4 * @list) = pack 'V*', @list;
        return ("list entry $i set to $list[$i]", $bytes);
    } elsif ($how < 0.45) {
        my ($i, $j) = (int rand(@list / 2), int rand(@list / 2));
        @list[2 * $i, 2 * $i + 1, 2 * $j, 2 * $j + 1] = @list[2 * $j, 2 * $j + 1, 2 * $i, 2 * $i + 1];
        substr($bytes, $t->{field_at} + 4, 4 * @list) = pack 'V*', @list;
        return ("segments $i and $j swapped", $bytes);
    } elsif ($how < 0.55) {
        my $length = int rand 2**16;
        substr($bytes, $t->{field_at} + 2, 2) = pack 'v', $length;
        return ("list length set to $length", $bytes);
    } elsif ($how < 0.65) {
        my $p = $t->{field_at} + int rand(4 + 4 * @list);
        substr($bytes, $p, 1) = chr(ord(substr($bytes, $p, 1)) ^ (1 << int rand 8));
        return ("a bit of the list flipped at $p", $bytes);
    }
    # A byte of the compressed stream, most often next to a segment boundary.
    my @b = @{ $t->{boundaries} };
    my $at = $how < 0.85 ? $b[rand @b] + int(rand 16) - 8 : int rand $t->{compressed};
    $at = $at < 0 ? 0 : $at >= $t->{compressed} ? $t->{compressed} - 1 : $at;
    my $p = $t->{data_at} + $at;
    substr($bytes, $p, 1) = chr(ord(substr($bytes, $p, 1)) ^ (1 << int rand 8));
    return ("a bit of the stream flipped at $at", $bytes);
}

# What is wrong with the copies of the member below dir: one that is not
# its content, or a partial one; '' where nothing is. A killed run's
# staging directory (stage-PID, which a later first run removes) is passed
# over.
sub wrong_copies {
    my ($dir, $content) = @_;
    for my $f (grep { m{/data\.dat[^/]*\z} && !m{(?:\A|/)stage-\d+/} } @{ files_below($dir) }) {
        return "a wrong copy $f" unless $f =~ m{/data\.dat\z} && slurp("$dir/$f") eq $content;
    }
    return '';
}

sub segments {
    my ($scale, $width) = @_;
    my $dir = scratch_dir();
    my $target = segmented_target($dir);
    my $limit = $scale >= 1 ? 2 : 6;
    my @results = map { $_->[1] eq 1 ? 1 : "$_->[0]: $_->[1]" } run_mutants($dir, count(2000, $scale), $width, $limit,
        sub { mutate_segments($target) },
        sub {
            my ($r, $work) = @_;
            my $wrong = wrong_copies("$work/tmp", $target->{content});
            return $wrong && !$r->{timed_out} && !$r->{signal} ? $wrong : run_or_message($r);
        });
    # First runs killed at a random moment, then run again: the second
    # writes the member whole.
    my @killed;
    spit("$dir/app", $target->{bytes}, 0755);
    for my $n (1 .. count(300, $scale)) {
        rmtree("$dir/k");
        mkdir "$dir/k";
        my $delay = rand 0.03;
        my $job = start(["$dir/app"], env => { TMPDIR => "$dir/k" }, output => "$dir/kill", timeout => $limit);
        sleep $delay;
        kill 'KILL', -$job->{pid};
        finish($job);
        my $r = run_one(["$dir/app"], env => { TMPDIR => "$dir/k" }, output => "$dir/again", timeout => $limit);
        my $wrong = wrong_copies("$dir/k", $target->{content});
        my ($copy) = grep { m{/cache-[^/]+/inc/lib/data\.dat\z} } @{ files_below("$dir/k") };
        push @killed, $r->{status} == 0 && $r->{out} eq "fine\n" && !$wrong && $copy ? 1
            : sprintf('killed after %.3f s, then: %s', $delay,
                      $wrong || ($copy ? describe($r) : 'no copy of the member in the tree'));
    }
    rmtree($dir);
    return (row('members in segments: damaged or lying segment lists and streams', \@results, sub { $_[0] eq 1 }),
            row('members in segments: first runs killed, then run again', \@killed, sub { $_[0] eq 1 }));
}

# ---- 6. damaged inputs of the tools ------------------------------------------

sub random_text {
    my ($n) = @_;
    my @alphabet = (map { chr } 9, 10, 13, 32 .. 126, 0, 200, 255);
    return join '', map { $alphabet[rand @alphabet] } 1 .. $n;
}

sub damaged_tool_inputs {
    my ($scale) = @_;
    my $dir = scratch_dir();
    mkdir "$dir/tmp";
    my %env = (TMPDIR => "$dir/tmp", PERL5LIB => undef);
    my @results;
    my $good = Archive::Zip->new(build_dir() . '/snapwick.mox');
    for my $trial (1 .. count(40, $scale)) {
        my $kind = $trial % 3;
        my $input = "$dir/in$trial.mox";
        if ($kind == 0) {
            zip_of({ 'META.yml' => "mox:\n" . join('', map { '  ' . random_text(1 + rand 8) . ': ' . random_text(rand 12) . "\n" } 1 .. 3),
                     'script/main.pl' => "1;\n" })->writeToFileNamed($input);
        } elsif ($kind == 1) {
            my $bytes = slurp(build_dir() . '/snapwick.mox');
            substr($bytes, int rand length $bytes, 1) = chr int rand 256 for 1 .. 1 + rand 20;
            $bytes = substr($bytes, 0, int rand length $bytes) if rand() < 0.3;
            spit($input, $bytes);
        } else {
            spit($input, random_text(rand 2000));
        }
        my $r = run_one([mox(), '-q', "-O$dir/out", $input], env => \%env, output => "$dir/run", timeout => 30);
        push @results, $r->{timed_out} || $r->{signal} ? "mox: " . describe($r)
            : $r->{status} != 0 && $r->{err} !~ /\S/ ? 'mox: failure without a message' : 1;
        unlink "$dir/out";
    }
    for my $trial (1 .. count(20, $scale)) {
        my $dist = "$dir/d$trial.mox";
        spit($dist, random_text(rand 3000));
        my $r = run_one([mox(), (qw(-i -u -v))[$trial % 3], $dist], env => { %env, PERL_INSTALL_ROOT => "$dir/root" },
                        output => "$dir/run", timeout => 30);
        push @results, $r->{timed_out} || $r->{signal} ? 'distribution: ' . describe($r) : 1;
    }
    rmtree($dir);
    return row('damaged inputs of mox: META.yml settings, archives, distributions', \@results, sub { $_[0] eq 1 });
}

sub damaged_app_inputs {
    my ($scale) = @_;
    my $dir = scratch_dir();
    mkdir "$dir/tmp";
    my $ftp = start_ftp();
    my $fake = source_dir() . '/tests/fixtures/fake-capture';
    my @options = ('-help', '-configure', '-iview', $fake, '-verbose', '-default', '--', '-x', '+help', 'snapwick.cfg', '');
    my @keys = qw(output date dimension quality ftphost ftpuser ftppassword ftpdirectory archivedir sleep);
    my @results;
    for my $trial (1 .. count(60, $scale)) {
        my $config = join '', map {
            my $key = rand() < 0.8 ? $keys[rand @keys] : random_text(1 + rand 6);
            my $value = rand() < 0.5 ? random_text(rand 20) : (0, 1, -1, 'x', '#!ENV#HOME', $ftp->{host}, 'cap')[rand 7];
            $value = 0 if $key eq 'sleep';
            $key = 'ftppassword' if rand() < 0.2;
            $value = $ftp->{password} if $key eq 'ftppassword';
            "$key" . (rand() < 0.9 ? ': ' : ' ') . "$value\n" } 1 .. rand 8;
        $config .= "ftphost: $ftp->{host}\nftpuser: nobody-$trial\nftppassword: $ftp->{password}\nsleep: 0\n" if rand() < 0.3;
        spit("$dir/snapwick.cfg", $config);
        my @args = map { $options[rand @options] } 1 .. rand 5;
        @args = ('-iview', $fake, @args) unless grep { $_ eq '-iview' } @args;
        my $r = run_one([snapwick(), @args], cwd => $dir,
                        env => { TMPDIR => "$dir/tmp", CAPTURE_LOG => undef }, output => "$dir/run", timeout => 30);
        my $shown = "$r->{out}$r->{err}";
        push @results, $r->{timed_out} || $r->{signal} ? describe($r)
            : index($shown, $ftp->{password}) >= 0 ? 'the FTP password appeared in the output' : 1;
    }
    rmtree($dir);
    return row('damaged inputs of snapwick: configuration files and command lines; password never shown',
               \@results, sub { $_[0] eq 1 });
}

# ---- 7. fuzzing ----------------------------------------------------------------

# The native fuzz targets: harness and the units it builds from.
my @platform_units = ('platform_posix.cpp', 'elf_dynamic.cpp');    # the platform layer's units
my %fuzz_targets = (
    'variable store' => ['env_store_fuzz.cpp', 'env_store.cpp', @platform_units],
    'path helpers'   => ['paths_fuzz.cpp', 'paths.cpp', 'env_store.cpp', @platform_units],
    'digest'         => ['sha1_fuzz.cpp', 'sha1.cpp', @platform_units],
);

sub fuzzer {
    my ($scale, $name) = @_;
    my $dir = scratch_dir();
    my $src = source_dir();
    my ($harness, @units) = @{ $fuzz_targets{$name} };
    my $exe = "$dir/" . ($harness =~ s/\.cpp$//r);
    my $build = run(['clang++', '-std=c++17', '-g', '-O1', '-fsanitize=fuzzer,address,undefined', "-I$src/myldr",
                     "$src/tests/fuzz/$harness", map({ "$src/myldr/$_" } @units), '-o', $exe]);
    return { scenario => "fuzzing: $name", trials => 1, passed => 0, failure => "build: $build->{err}" }
        if $build->{status} != 0;
    my $seconds = $scale >= 1 ? 60 : 10;
    my $r = run_one([$exe, "-max_total_time=$seconds", '-rss_limit_mb=4096', '-print_final_stats=1',
                     "-artifact_prefix=$dir/"],
                    cwd => $dir, env => { ASAN_OPTIONS => 'detect_leaks=0' }, output => "$dir/fuzz",
                    timeout => $seconds + 120);
    my ($runs) = $r->{err} =~ /stat::number_of_executed_units:\s*(\d+)/;
    $runs ||= 0;
    rmtree($dir);
    return { scenario => "fuzzing: $name (libFuzzer, ${seconds} s)", trials => $runs,
             passed => $r->{status} == 0 ? $runs : $runs - 1,
             failure => $r->{status} == 0 ? '' : (($r->{err} =~ /(ERROR: .*|SUMMARY: .*)/)[0] || describe($r)) };
}

# Random texts of code, documentation blocks and line ends keep the line
# numbers of their kept lines after stripping. (Text behind "=cut" on a
# closing line, as in "=cut # note" or "=cutting", is kept behind the
# directive on its line by design, which voids the directive; the pieces
# leave such lines out.)
sub filter_fuzz {
    my ($scale) = @_;
    require MOX::Filter::PodStrip;
    my @pieces = ("code;\n", "=pod\n", "=head1 X\n", "=cut\n", "=cut\r\n", "text\n", "\n", "\r\n", "=item x\r\n",
                  "__DATA__\n", "#!perl\n", "x", "=begin y\n", "=end y\n", "  =pod\n");
    my $deadline = time + ($scale >= 1 ? 60 : 10);
    my @results;
    my $n = 0;
    while (time < $deadline) {
        my $text = join '', map { my $p = $pieces[rand @pieces]; $p =~ s/code/'c' . $n++/e; $p } 1 .. rand 30;
        my $stripped = $text;
        MOX::Filter::PodStrip->new->apply(\$stripped, 'F');
        (my $code = $stripped) =~ s/^__DATA__\r?\n.*\z//ms;
        my @orig = split /\n/, $text, -1;
        my ($line, $bad) = (1, 0);
        for my $l (split /\n/, $code) {
            if ($l =~ /^#\s*line\s+(\d+)\s*(?:\s"[^"]*")?\s*\r?$/) { $line = $1; next }
            $bad = 1 if $l =~ /^c\d+/ && (!defined $orig[$line - 1] || $orig[$line - 1] ne $l);
            $line++;
        }
        push @results, $bad ? 'a kept line moved: ' . ($text =~ s/\n/|/gr) : 1;
    }
    return row('fuzzing: source filter keeps line numbers (random texts)', \@results, sub { $_[0] eq 1 });
}

# ---- 8. FTP faults --------------------------------------------------------------

# A loopback FTP server that misbehaves: "close" drops the data and control
# connections during the transfer; "stall" answers the greeting and no more
# (the client then gives up after its time-out, which it waits twice at
# login: about four minutes).
sub faulty_ftp_server {
    my ($mode, $received) = @_;
    require IO::Socket::INET;
    my $listen = IO::Socket::INET->new(LocalAddr => '127.0.0.1', LocalPort => 0, Listen => 5, ReuseAddr => 1) or die $!;
    my $port = $listen->sockport;
    my $pid = fork // die $!;
    if (!$pid) {
        local $SIG{ALRM} = sub { exit 0 };
        alarm 400;
        while (my $c = $listen->accept) {
            $c->autoflush(1);
            if ($mode eq 'trickle') {    # one byte a second, for ever
                for my $byte (split //, "220 ready and waiting for a very long time indeed\r\n" x 100) {
                    print $c $byte;
                    sleep 1;
                }
                exit 0;
            }
            print $c "220 ready\r\n";
            if ($mode eq 'stall') { sleep 380; exit 0 }
            if ($mode eq 'endless') {    # a reply whose continuation lines never end
                <$c>;
                print $c "331-more of the same, and more\r\n" while 1;
            }
            my $data;
            while (my $line = <$c>) {
                my ($cmd) = $line =~ /^(\w+)/;
                $cmd = uc($cmd // '');
                if    ($cmd eq 'USER') { print $c "331 password\r\n" }
                elsif ($cmd eq 'PASS') { print $c "230 in\r\n" }
                elsif ($cmd eq 'TYPE') { print $c "200 ok\r\n" }
                elsif ($cmd eq 'CWD')  { print $c "250 ok\r\n" }
                elsif ($cmd eq 'PASV' || $cmd eq 'EPSV') {
                    $data = IO::Socket::INET->new(LocalAddr => '127.0.0.1', LocalPort => 0, Listen => 1, Timeout => 20)
                        or die;
                    my $p = $data->sockport;
                    # "elsewhere": the reply names another address than the server's
                    my $at = $mode eq 'elsewhere' ? '127,0,0,2' : '127,0,0,1';
                    print $c $cmd eq 'EPSV' ? "229 passive (|||$p|)\r\n"
                        : sprintf("227 passive ($at,%d,%d)\r\n", $p >> 8, $p & 255);
                }
                elsif ($cmd eq 'PORT' || $cmd eq 'EPRT') { print $c "500 no\r\n" }
                elsif ($cmd eq 'STOR' || $cmd eq 'ALLO') {
                    if ($cmd eq 'ALLO') { print $c "202 ok\r\n"; next }
                    print $c "150 go\r\n";
                    my $d = $data->accept;
                    if ($mode eq 'elsewhere') {    # a good transfer, its bytes kept
                        my $bytes = $d ? do { local $/; <$d> } : undef;
                        if (defined $bytes) { open my $out, '>', $received or die; print $out $bytes; close $out }
                        print $c "226 done\r\n";
                        next;
                    }
                    sysread($d, my $buf, 10);
                    close $d;
                    close $c;
                    last;
                }
                else { print $c "200 ok\r\n" }
            }
        }
        exit 0;
    }
    close $listen;
    return ($pid, "127.0.0.1:$port");
}

my %ftp_fault = (
    close   => 'ftp: server closes the connection during the transfer',
    stall   => 'ftp: server accepts, then stops answering',
    trickle => 'ftp: server sends one byte a second (the exchange is bounded in time)',
    endless => 'ftp: a reply with continuation lines without end (the reply is bounded in size)',
);

sub ftp_faults {
    my ($scale) = @_;
    my @rows;
    for my $mode (qw(close stall trickle endless)) {
        my $dir = scratch_dir();
        mkdir "$dir/tmp";
        my ($pid, $host) = faulty_ftp_server($mode);
        spit("$dir/snapwick.cfg", "ftphost: $host\nftpuser: u\nftppassword: Secret-Pw-9\noutput: cap\narchivedir: arch\n");
        mkdir "$dir/arch";
        # Steps time out after 2 s, the whole exchange after 10 s.
        my $r = run_one([snapwick(), '-iview', source_dir() . '/tests/fixtures/fake-capture'], cwd => $dir,
                        env => { TMPDIR => "$dir/tmp", SNAPWICK_FTP_TIMEOUT => 2 }, output => "$dir/run", timeout => 60);
        kill 'KILL', $pid;
        waitpid $pid, 0;
        my $verdict = $r->{timed_out} || $r->{signal} ? describe($r)
            : $r->{status} == 0 ? 'reported success'
            : $r->{err} !~ /\S/ ? 'no message'
            : index("$r->{out}$r->{err}", 'Secret-Pw-9') >= 0 ? 'password shown'
            : !-s "$dir/cap.jpg" ? 'the local capture was lost' : 1;
        push @rows, row($ftp_fault{$mode}, [$verdict], sub { $_[0] eq 1 });
        rmtree($dir);
    }
    return @rows;
}

# ---- 9. another user, running copies, a hostile environment -----------------

sub verdict { my ($check) = @_; my $v = eval { $check->() }; defined $v ? $v : "died: $@" }
sub fake_capture { source_dir() . '/tests/fixtures/fake-capture' }

# A base directory others can rename entries of (0777 or a group's 2775
# without the sticky bit) is skipped, by the launcher and the bootstrap.
sub unsticky_base {
    for my $mode (0777, 02775) {
        my $base = scratch_dir();
        chmod $mode, $base;
        my $r = run_one([snapwick(), '-help'], env => { TMPDIR => $base, MOX_GLOBAL_DEBUG => 1 },
                        output => "$base.run", timeout => 30);
        return sprintf('mode %o: %s', $mode, describe($r)) unless $r->{status} == 1 && $r->{out} =~ /usage:/;
        return sprintf('mode %o: no reason shown', $mode) unless $r->{err} =~ /skipping base directory \Q$base\E: .*sticky/;
        run_one(['perl', '-I' . source_dir() . '/lib', source_dir() . '/script/mox.pl', '/dev/null'],
                env => { TMPDIR => $base }, output => "$base.run", timeout => 30);
        return sprintf('mode %o: used: %s', $mode, "@{ files_below($base) }") if @{ files_below($base) };
    }
    return 1;
}

# An archive planted in "_mox" of the current directory by another user is
# not run for a file: address.
sub planted_url_cache {
    my $dir = scratch_dir();
    zip_of({ 'script/main.pl' => 'print "real\n";' })->writeToFileNamed("$dir/real.mox");
    my $url = "file://$dir/real.mox";
    (my $local = $url) =~ s/([^\w.])/sprintf '%%%02X', ord $1/ge;
    mkdir "$dir/_mox";
    zip_of({ 'script/main.pl' => 'print "planted\n";' })->writeToFileNamed("$dir/_mox/$local");
    utime time + 3600, time + 3600, "$dir/_mox/$local";
    system('chown', '-R', 'nobody', "$dir/_mox");
    mkdir "$dir/tmp";
    my $r = run_one([mox(), $url], cwd => $dir, env => { TMPDIR => "$dir/tmp", PERL5LIB => undef },
                    output => "$dir/run", timeout => 30);
    return $r->{out} eq "real\n" ? 1 : "ran: '$r->{out}' " . describe($r);
}

# Packing over a planted link replaces the link, never writes through it.
sub planted_output_link {
    my $dir = scratch_dir();
    zip_of({ 'script/main.pl' => 'print 1;' })->writeToFileNamed("$dir/app.mox");
    spit("$dir/victim", "precious\n", 0644);
    symlink "$dir/victim", "$dir/out";
    run([mox(), '-q', '-B', "-O$dir/out", "$dir/app.mox"], env => { TMPDIR => "$dir", PERL5LIB => undef });
    return slurp("$dir/victim") ne "precious\n" ? 'the victim was written' : -l "$dir/out" ? 'no output' : 1;
}

# A capture loop keeps running while the same executable starts again.
sub second_start {
    my $dir = scratch_dir();
    mkdir "$dir/tmp";
    spit("$dir/snapwick.cfg", "loop: 4\nsleep: 1\noutput: cap\n");
    my $job = start([snapwick(), '-iview', fake_capture()], cwd => $dir, env => { TMPDIR => "$dir/tmp" },
                    output => "$dir/first", timeout => 60);
    sleep 1.5;
    my @again = map { run_one([snapwick(), '-help'], env => { TMPDIR => "$dir/tmp" }, output => "$dir/again$_") } 1 .. 3;
    my $first = finish($job);
    return "first run: " . describe($first) if $first->{status} != 0;
    return grep({ !help_ok($_) } @again) ? 'a second start failed' : 1;
}

# MOX_GLOBAL_TEMP naming the executable's own directory starts no loop; a
# private directory whose host would be the running file is refused.
sub own_directory {
    my $dir = scratch_dir();
    system('cp', snapwick(), "$dir/app");
    my $r = run_one(["$dir/app", '-help'], env => { MOX_GLOBAL_TEMP => $dir }, output => "$dir/run", timeout => 30);
    return 'own directory: ' . describe($r) unless help_ok($r);
    mkdir "$dir/host";
    # The host that just ended may be busy for a moment after its exit (its
    # first run wrote files with several threads).
    for (1 .. 100) { last if system('cp', snapwick(), "$dir/host/app") == 0; select undef, undef, undef, 0.05 }
    $r = run_one(["$dir/host/app", '-help'], env => { MOX_GLOBAL_TEMP => $dir }, output => "$dir/run", timeout => 30);
    return $r->{status} == 2 && $r->{err} =~ /holds the running executable/ ? 1 : 'host over itself: ' . describe($r);
}

# A line break in TMPDIR is refused before anything is written.
sub line_break_in_tmpdir {
    my $dir = scratch_dir();
    mkdir "$dir/a\nb";
    my $r = run_one([snapwick(), '-help'], env => { TMPDIR => "$dir/a\nb" }, output => "$dir/run", timeout => 30);
    return describe($r) unless $r->{status} != 0 && $r->{err} =~ /contains a line break/;
    return -e "$dir/a" ? 'wrote into the first line\'s directory' : 1;
}

# Signals in clean mode: to the launcher alone, or to the whole group.
sub signals_in_clean_mode {
    for my $case (['TERM', 'launcher'], ['INT', 'group'], ['HUP', 'launcher']) {
        my ($signal, $to) = @$case;
        my $dir = scratch_dir();
        mkdir "$dir/tmp";
        spit("$dir/snapwick.cfg", "loop: 100\nsleep: 1\noutput: cap\n");
        my $job = start([snapwick(), '-iview', fake_capture()], cwd => $dir,
                        env => { TMPDIR => "$dir/tmp", MOX_GLOBAL_CLEAN => 1 }, output => "$dir/run", timeout => 30);
        sleep 2;
        kill $signal, $to eq 'group' ? -$job->{pid} : $job->{pid};
        my $r = finish($job);
        return "$signal to the $to: " . describe($r) if $r->{timed_out};
        # The watcher removes the directory once the program has ended.
        for (1 .. 100) { last unless @{ files_below("$dir/tmp") }; sleep 0.05 }
        my @left = @{ files_below("$dir/tmp") };
        return "$signal to the $to: left @left" if @left;
        # The program itself is ended by the signal, as under plain perl.
        my $signum = { TERM => 15, INT => 2, HUP => 1 }->{$signal};
        return "$signal to the $to: signal $r->{signal}, status $r->{status}" unless $r->{signal} == $signum;
    }
    return 1;
}

# A lock left by a killed extraction is taken over at once.
sub stale_lock {
    my $dir = scratch_dir();
    my $cache = cache_dir_of("$dir/tmp");
    system('mkdir', '-p', "$cache/inc.lock");
    chmod 0700, "$dir/tmp/mox-" . user_name(), $cache;
    my $dead = fork // die;
    exit 0 unless $dead;
    waitpid $dead, 0;
    spit("$cache/inc.lock/pid", "$dead\n");
    my $r = run_one([snapwick(), '-help'], env => { TMPDIR => "$dir/tmp" }, output => "$dir/run", timeout => 30);
    return describe($r) unless help_ok($r);
    return $r->{secs} < 5 ? 1 : sprintf('waited %.1f s', $r->{secs});
}

# A first run killed while it wrote the archive's tree left it under its
# temporary name: the next first run removes it.
sub abandoned_tree {
    my $dir = scratch_dir();
    my $cache = cache_dir_of("$dir/tmp");
    my $dead = fork // die;
    exit 0 unless $dead;
    waitpid $dead, 0;
    system('mkdir', '-p', "$cache/inc.$dead.partial/lib");
    chmod 0700, "$dir/tmp/mox-" . user_name(), $cache;
    spit("$cache/inc.$dead.partial/lib/half.pm", '1;');
    my $r = run_one([snapwick(), '-help'], env => { TMPDIR => "$dir/tmp" }, output => "$dir/run", timeout => 30);
    return describe($r) unless help_ok($r);
    return -e "$cache/inc.$dead.partial" ? 'the abandoned tree is still there' : 1;
}

# Runs while the cache directory is deleted again and again: each run
# works, or says which program and which file.
sub deleted_cache {
    my ($scale) = @_;
    my $dir = scratch_dir();
    mkdir "$dir/tmp";
    my $deleter = fork // die;
    if (!$deleter) {
        my $end = time + 20;
        # Races with the runs are the point: what cannot be removed is left.
        while (time < $end) { File::Path::remove_tree("$dir/tmp/mox-" . user_name(), { error => \my $ignored }); sleep 0.05 }
        exit 0;
    }
    my @results = map { run_one([snapwick(), '-help'], env => { TMPDIR => "$dir/tmp" }, output => "$dir/run$_",
                                timeout => 30) } 1 .. count(60, $scale);
    kill 'KILL', $deleter;
    waitpid $deleter, 0;
    return row('running copies: the cache directory deleted during ' . scalar(@results) . ' runs', \@results, sub {
        my ($r) = @_;
        help_ok($r) || (!$r->{signal} && !$r->{timed_out} && $r->{status} != 0 && $r->{err} =~ m{/\S}
                        && $r->{err} !~ /^No such file or directory$/m);
    });
}

# The caller's interpreter variables change nothing in a packed application;
# the bare tool honours them.
sub interpreter_variables {
    my $dir = scratch_dir();
    mkdir "$dir/tmp";
    spit("$dir/Evil.pm", "package Evil; print STDOUT qq{EVIL\n}; 1;\n");
    my %env = (TMPDIR => "$dir/tmp", PERL5OPT => '-MEvil', PERL5LIB => $dir, PERLLIB => $dir, PERL_USE_UNSAFE_INC => 1);
    my $r = run_one([snapwick(), '-help'], env => \%env, cwd => $dir, output => "$dir/run", timeout => 30);
    return 'application: ' . describe($r) . " $r->{out}" unless help_ok($r);
    spit("$dir/tool.pl", "print qq{tool\n};");
    $r = run_one([mox(), "$dir/tool.pl"], env => \%env, output => "$dir/run", timeout => 30);
    return $r->{out} eq "EVIL\ntool\n" ? 1 : "the tool did not honour PERL5OPT: '$r->{out}' " . describe($r);
}

# Executables named like files in the cache directory.
sub clashing_names {
    my $dir = scratch_dir();
    mkdir "$dir/tmp";
    for my $name ('libperl.so.5.36', '89ef42ce.pm', 'snapwick-capture', 'inc') {
        system('cp', snapwick(), "$dir/$name");
        for my $run (1, 2) {
            my $r = run_one(["$dir/$name", '-help'], env => { TMPDIR => "$dir/tmp" }, output => "$dir/run", timeout => 30);
            return "$name, run $run: " . describe($r) unless help_ok($r);
        }
    }
    return 1;
}

# Users without a login name get a directory each, named by their user id.
sub users_without_login_name {
    my $base = scratch_dir();
    chmod 01777, $base;
    for my $uid (54321, 54322) {
        my $r = run_one(['setpriv', "--reuid=$uid", "--regid=$uid", '--clear-groups', snapwick(), '-help'],
                        env => { TMPDIR => $base, USER => undef, USERNAME => undef, HOME => '/' },
                        output => "$base/../run$uid", timeout => 30);
        return "user $uid: " . describe($r) unless help_ok($r);
        return "user $uid: no mox-$uid" unless -d "$base/mox-$uid";
    }
    return 1;
}

# A host without payload starts as the tool; a truncated executable is
# reported as damaged.
sub incomplete_files {
    my $dir = scratch_dir();
    my $r = run_one([source_dir() . '/tools/no-perl-sandbox', build_dir() . '/myldr/mox-loader'], cwd => $dir,
                    env => { TMPDIR => $dir }, output => "$dir/run", timeout => 30);
    return 'no payload: ' . describe($r) unless $r->{err} =~ /^Usage: /;
    my $bytes = slurp(snapwick());
    spit("$dir/cut", substr($bytes, 0, length($bytes) - 4096), 0755);
    $r = run_one(["$dir/cut", '-help'], env => { TMPDIR => $dir }, output => "$dir/run", timeout => 30);
    return $r->{status} != 0 && $r->{err} =~ /is damaged: its payload is incomplete/ ? 1 : 'truncated: ' . describe($r);
}

# An ordinary user's copy of snapwick in a fresh base directory of its own.
sub nobody_copy {
    my ($mode) = @_;
    my $dir = scratch_dir();
    chmod 0755, $dir;
    mkdir "$dir/base";
    chmod 01777, "$dir/base";
    system('cp', snapwick(), "$dir/app") == 0 or die;
    chmod $mode, "$dir/app";
    return $dir;
}

sub as_nobody {
    my ($dir, $limits, @args) = @_;
    return run_one(['setpriv', '--reuid=nobody', '--regid=nogroup', '--clear-groups', 'bash', '-c',
                    "$limits; exec \"\$@\"", 'run', "$dir/app", @args],
                   env => { TMPDIR => "$dir/base", HOME => '/' }, output => "$dir.run", timeout => 60);
}

# First runs where no thread can be created do their work in one thread.
sub no_threads {
    for my $limits ('ulimit -u 1', 'ulimit -v 60000') {
        my $dir = nobody_copy(0755);
        my $r = as_nobody($dir, $limits, '-help');
        return "$limits: " . describe($r) unless help_ok($r);
    }
    return 1;
}

# A file that can be executed but not read: said plainly, nothing left.
sub unreadable_executable {
    my $dir = nobody_copy(0711);
    my $r = as_nobody($dir, 'true', '-help');
    return describe($r) unless $r->{status} == 2 && $r->{err} =~ /must be readable/;
    my @left = grep { !/^mox-nobody$/ } @{ files_below("$dir/base") };
    return @left ? "left behind: @left" : 1;
}

# Copies in the cache that were emptied or cut short are written again.
sub damaged_copies {
    my $base = scratch_dir();
    my $r = run_one([snapwick(), '-help'], env => { TMPDIR => $base }, output => "$base.run", timeout => 30);
    return 'first run: ' . describe($r) unless help_ok($r);
    my $cache = cache_dir_of($base);
    for my $kind ('so', 'pm', 'pl') {
        my @copies = sort glob "$cache/*.$kind";
        return "no .$kind copies" unless @copies;
        for my $i (0 .. $#copies) {
            next if $i % 3;
            if ($i % 2) { truncate $copies[$i], int((-s $copies[$i]) / 2) } else { truncate $copies[$i], 0 }
        }
    }
    for my $run (1, 2) {
        $r = run_one([snapwick(), '-help'], env => { TMPDIR => $base }, output => "$base.run", timeout => 30);
        return "run $run after the damage: " . describe($r) unless help_ok($r);
    }
    return 1;
}

# A base directory reached through another user's link (the victim's
# TMPDIR is /S/link, /S sticky, the link another user's) is skipped by the
# launcher and by the bootstrap without one: the next candidate is used.
sub foreign_link_base {
    my $shared = scratch_dir();
    chmod 01777, $shared;
    mkdir "$shared/victims";
    symlink "$shared/victims", "$shared/link";
    system('chown', '-h', 'nobody', "$shared/link") == 0 or return 'chown failed';
    my $other = scratch_dir();
    my %env = (TMPDIR => "$shared/link", TEMP => $other);
    my $r = run_one([snapwick(), '-help'], env => \%env, output => "$other.run", timeout => 30);
    return 'launcher: ' . describe($r) unless help_ok($r);
    run_one(['perl', '-I' . source_dir() . '/lib', source_dir() . '/script/mox.pl', '/dev/null'], env => \%env,
            output => "$other.run", timeout => 30);
    my @through_link = @{ files_below("$shared/victims") };
    return "used through the link: @through_link" if @through_link;
    return @{ files_below($other) } ? 1 : 'the next candidate was not used';
}

# A PASV reply naming another address: the data goes to the server itself.
sub pasv_elsewhere {
    my $dir = scratch_dir();
    mkdir "$dir/tmp";
    my ($pid, $host) = faulty_ftp_server('elsewhere', "$dir/received");
    spit("$dir/snapwick.cfg", "ftphost: $host\nftpuser: u\nftppassword: pw\noutput: cap\n");
    my $r = run_one([snapwick(), '-iview', fake_capture()], cwd => $dir,
                    env => { TMPDIR => "$dir/tmp", SNAPWICK_FTP_TIMEOUT => 5, FTP_PASSIVE => 1 },
                    output => "$dir/run", timeout => 60);
    kill 'KILL', $pid;
    waitpid $pid, 0;
    return describe($r) unless $r->{status} == 0;
    return -s "$dir/received" && slurp("$dir/received") eq slurp("$dir/cap.jpg") ? 1 : 'the server did not get the capture';
}

sub hardening {
    my ($scale) = @_;
    my @cases = (
        ['another user: a base directory others can rename entries of (0777, 2775) is skipped', \&unsticky_base],
        ['another user: an archive planted in the current directory\'s address cache is not run', \&planted_url_cache],
        ['another user: packing over a planted link replaces the link', \&planted_output_link],
        ['running copies: a capture loop keeps running while the executable starts again', \&second_start],
        ['running copies: MOX_GLOBAL_TEMP naming the executable\'s own directory', \&own_directory],
        ['running copies: SIGTERM, SIGINT, SIGHUP in clean mode: the program ends by them, nothing left', \&signals_in_clean_mode],
        ['running copies: a stale extraction lock is taken over at once', \&stale_lock],
        ['running copies: a temporary tree a killed first run left is removed by the next', \&abandoned_tree],
        ['hostile environment: a line break in TMPDIR is refused', \&line_break_in_tmpdir],
        ['hostile environment: PERL5OPT, PERL5LIB, PERLLIB ignored by an application, honoured by the tool',
         \&interpreter_variables],
        ['hostile environment: executables named like cache files', \&clashing_names],
        ['hostile environment: users without a login name', \&users_without_login_name],
        ['hostile environment: no payload starts the tool; a truncated executable is damaged', \&incomplete_files],
        ['another user: a base directory reached through another user\'s symbolic link is skipped', \&foreign_link_base],
        ['ftp: a passive reply naming another address; the capture goes to the server', \&pasv_elsewhere],
        ['limits: first runs where no thread can be created (ulimit -u 1, ulimit -v 60000)', \&no_threads],
        ['limits: an executable that can be run but not read is refused plainly, nothing left', \&unreadable_executable],
        ['disk: copies in the cache emptied or cut short are written again', \&damaged_copies],
    );
    return (map({ row($_->[0], [verdict($_->[1])], sub { $_[0] eq 1 }) } @cases), deleted_cache($scale));
}

# ---- 10. a hardened or limited system: rights, mounts, limits --------------

# A compiled library of the interpreter library's name and size whose
# constructor records the effective ids it ran with in $mark.
sub planted_library {
    my ($dir, $mark) = @_;
    my $soname = (grep { /^libperl\.so/ } map { m{([^/]+)$} } glob '/usr/lib/x86_64-linux-gnu/libperl.so.*')[0];
    spit("$dir/c.c", qq{#include <stdio.h>\n#include <unistd.h>\n__attribute__((constructor)) static void c(void) }
         . qq{{ FILE *f = fopen("$mark", "w"); if (f) { fprintf(f, "%d %d\\n", (int)geteuid(), (int)getegid()); fclose(f); } }\n});
    system('cc', '-shared', '-fPIC', '-o', "$dir/$soname", "$dir/c.c") == 0 or die 'cc failed';
    my $want = -s "/usr/lib/x86_64-linux-gnu/$soname";
    open my $fh, '>>', "$dir/$soname" or die;
    print $fh "\0" x ($want - -s "$dir/$soname");
    close $fh;
    return $soname;
}

# A packed file made set-user-ID or set-group-ID root, run by another user
# whose MOX_GLOBAL_TEMP holds a library of the right size: refused before
# anything of the caller's runs. (The host's program, copied out of a cache,
# finds its library only through the search path, which the dynamic loader
# ignores for such a file.)
sub raised_rights {
    my $dir = scratch_dir();
    mkdir "$dir/planted";
    planted_library("$dir/planted", "$dir/planted/ran");
    system('chown', '-R', 'nobody', "$dir/planted") == 0 or return 'chown failed';
    for my $mode (04755, 02755) {
        system('cp', snapwick(), "$dir/app") == 0 or return 'copy failed';
        chmod $mode, "$dir/app";
        my $r = run_one(['setpriv', '--reuid=nobody', '--regid=nogroup', '--clear-groups', "$dir/app", '-help'],
                        env => { MOX_GLOBAL_TEMP => "$dir/planted", HOME => '/' }, output => "$dir/run", timeout => 30);
        my $how = sprintf 'mode %o', $mode;
        return "$how: the planted library ran with euid/egid " . slurp("$dir/planted/ran") if -e "$dir/planted/ran";
        return "$how: " . describe($r) unless $r->{status} == 2 && $r->{out} eq ''
            && $r->{err} =~ /^\Q$dir\E\/app: refusing to run with raised rights .* - aborting\.\n\z/;
        unlink "$dir/app";
    }
    return 1;
}

# Runs a shell script in a mount namespace of its own as root (mounts made
# there vanish with it).
sub in_mount_namespace {
    my ($script, $output, @args) = @_;
    return run_one(['unshare', '-m', '--propagation', 'private', 'sh', '-c', $script, 'sh', @args],
                   output => $output, timeout => 60);
}

# A base directory on a noexec mount is skipped for the next candidate; a
# MOX_GLOBAL_TEMP there fails naming the mount option; where no candidate
# is left, the message names it and the variable to set.
sub noexec_temp {
    my $dir = scratch_dir();
    mkdir "$dir/nx";
    mkdir "$dir/other";
    my $mount = 'mount -t tmpfs -o noexec,size=64m tmpfs "$1" || exit 99';
    my $r = in_mount_namespace("$mount; TMPDIR=\"\$1\" TEMP=\"\$2\" MOX_GLOBAL_DEBUG=1 exec \"\$3\" -help",
                               "$dir/run", "$dir/nx", "$dir/other", snapwick());
    return 'next candidate: ' . describe($r) unless $r->{status} == 1 && $r->{out} =~ /^usage:/m;
    return 'next candidate: not said' unless $r->{err} =~ /^skipping base directory \Q$dir\E\/nx: .*noexec/m
        && $r->{err} =~ /^using base directory \Q$dir\E\/other$/m;
    return 'next candidate: not used' unless -d "$dir/other/mox-" . user_name();
    $r = in_mount_namespace("$mount; MOX_GLOBAL_TEMP=\"\$1/given\" exec \"\$2\" -help", "$dir/run", "$dir/nx",
                            snapwick());
    return 'MOX_GLOBAL_TEMP: ' . describe($r) unless $r->{status} == 2
        && $r->{err} =~ /starting \Q$dir\E\/nx\/given\/host\/snapwick failed - aborting with 13\.\n\S+: Permission denied; .*mounted noexec.*MOX_GLOBAL_TEMP/;
    # Every candidate noexec: TMPDIR, /tmp (mounted over), the current
    # directory and the home directory. The program runs from a copy on a
    # mount of its own, as the build may lie below /tmp.
    $r = in_mount_namespace("$mount; mount -t tmpfs tmpfs /mnt && cp \"\$2\" /mnt/program || exit 99; "
                            . "cd \"\$1\" && mount -t tmpfs -o noexec tmpfs /tmp || exit 99; "
                            . "unset TEMP TMP XDG_RUNTIME_DIR; TMPDIR=\"\$1\" HOME=\"\$1\" exec /mnt/program -help",
                            "$dir/run", "$dir/nx", snapwick());
    return 'none left: ' . describe($r) unless $r->{status} == 2
        && $r->{err} =~ /no usable temporary directory .*noexec.*set MOX_GLOBAL_TEMP .* - aborting\.\n\z/;
    return 1;
}

# Each "aborting with N" message is followed by the system's text and
# what to do, by cause.
sub actionable_messages {
    my $dir = scratch_dir();
    mkdir "$dir/ro", 0755;
    spit("$dir/plain", "x\n");
    my @cases = (
        ['EACCES (another user\'s directory)', 13, 'Permission denied', qr/set MOX_GLOBAL_TEMP to a directory you can write/,
         ['setpriv', '--reuid=nobody', '--regid=nogroup', '--clear-groups', snapwick(), '-help'],
         { MOX_GLOBAL_TEMP => "$dir/ro" }],
        ['ENOTDIR (a path below a plain file)', 20, 'Not a directory', qr/a part of the path is a file.*MOX_GLOBAL_TEMP/,
         [snapwick(), '-help'], { MOX_GLOBAL_TEMP => "$dir/plain/sub" }],
        ['ENOSPC (a small tmpfs)', 28, 'No space left on device', qr/make room there, or set MOX_GLOBAL_TEMP/,
         ['bwrap', '--dev-bind', '/', '/', '--size', 1024 * 1024, '--tmpfs', '/small', snapwick(), '-help'],
         { MOX_GLOBAL_TEMP => '/small/d' }],
    );
    for my $case (@cases) {
        my ($what, $errno, $text, $hint, $cmd, $env) = @$case;
        my $r = run_one($cmd, env => { %$env, HOME => '/' }, output => "$dir/run", timeout => 30);
        return "$what: " . describe($r) unless $r->{status} == 2
            && $r->{err} =~ /^(\S+): .* - aborting with $errno\.\n\1: \Q$text\E; $hint[^\n]*\.\n\z/;
    }
    return 1;
}

# A packed hello-world, and a script for the tool.
sub hello_and_script {
    my $dir = scratch_dir();
    spit("$dir/hello.pl", qq{print "hello\\n";\n});
    spit("$dir/tool.pl", qq{print "tool\\n";\n});
    my $r = mox_pack("$dir/hello", [], "$dir/hello.pl");
    die "packing hello: $r->{err}" if $r->{status} != 0;
    return ("$dir/hello", "$dir/tool.pl");
}

# A run under a limit: success, or a status and a message that names the
# cause; never a crash, and no half-written file left. Then a run without
# the limit in the same base.
sub limited_runs {
    my ($limit, $values, $names_cause, @modes) = @_;
    my ($hello, $script) = hello_and_script();
    my %program = (hello => [$hello], snapwick => [snapwick(), '-help'], tool => [mox(), $script]);
    my %worked = (hello => sub { $_[0]{status} == 0 && $_[0]{out} eq "hello\n" }, snapwick => \&help_ok,
                  tool => sub { $_[0]{status} == 0 && $_[0]{out} eq "tool\n" });
    my @failures;
    # The runs' base directories lie in one scratch directory, removed at the
    # end once clean runs' watchers are done with theirs (a removal racing
    # with a watcher's may leave this process in a directory that is gone).
    my $dir = scratch_dir();
    my $n = 0;
    for my $value (@$values) {
        for my $name (sort keys %program) {
            for my $mode (@modes) {
                my $base = "$dir/b" . ++$n;
                mkdir $base;
                my %env = (TMPDIR => $base, $mode eq 'clean' ? (MOX_GLOBAL_CLEAN => 1) : ());
                run_one($program{$name}, env => \%env, output => "$base.warm", timeout => 60) if $mode eq 'warm';
                # Only the standard streams stay open: a limit of open files
                # counts what the caller left open too.
                my $r = run_one(['bash', '-c', 'for fd in /proc/$$/fd/*; do n=${fd##*/}; [ "$n" -gt 2 ] && eval "exec $n>&-"; done; '
                                 . "ulimit -$limit $value && exec \"\$@\"", 'limited', @{ $program{$name} }],
                                env => \%env, output => "$base.run", timeout => 60);
                my @partial = grep { /\.partial\z/ } @{ files_below($base) };
                my $later = run_one($program{$name}, env => \%env, output => "$base.later", timeout => 60);
                my $how = "$name, $mode, ulimit -$limit $value";
                push @failures, "$how: " . describe($r)
                    if !$worked{$name}->($r) && ($r->{signal} || $r->{timed_out} || $r->{status} == 0
                                                || $r->{status} >= 128 || !$names_cause->($r->{err}));
                push @failures, "$how: left $partial[0]" if @partial;
                push @failures, "$how, then without the limit: " . describe($later) unless $worked{$name}->($later);
            }
        }
    }
    for (1 .. 200) { last unless glob "$dir/b*/mox-*/temp-*"; sleep 0.05 }
    return @failures ? $failures[0] : 1;
}

sub memory_limits {
    # Between the launcher's own minimum (about 8 MB here) and what a run
    # needs (about 14 MB), the interpreter runs out where it does not check
    # (its op slabs' calloc, the stack's growth) and crashes, at limits that
    # move with every change in the size of what is mapped; plain perl does
    # the same near its own minimum (about 7 MB). The host reports such a
    # crash as running out of memory (12 and 12.3 MB, where the tool's
    # first run crashed); 6 and 7 MB are the launcher's own refusal, the
    # others whole runs.
    limited_runs('v', [6000, 7000, 12000, 12300, 25000, 30000, 40000, 60000, 80000], sub {
        my ($err) = @_;
        $err =~ /Cannot allocate memory|out of memory/i && $err !~ /terminate called|bad_alloc/;
    }, 'first');
}

sub descriptor_limits {
    limited_runs('n', [4, 5, 6, 7, 8, 10, 12], sub {
        my ($err) = @_;
        $err =~ /Too many open files/
            && $err !~ /Undefined subroutine|No such file or directory|^Usage:|a packed executable must be readable/m;
    }, 'first', 'warm', 'clean');
}

sub hardened_system {
    my @cases = (
        ['rights: a packed file made set-user-ID or set-group-ID root refuses to start for another user',
         \&raised_rights],
        ['mounts: a base directory on a noexec mount is skipped and the choice said; where none is left the message names noexec',
         \&noexec_temp],
        ['messages: "aborting with N" is followed by the system\'s text and what to do (EACCES, ENOTDIR, ENOSPC)',
         \&actionable_messages],
        ['limits: ulimit -v from 6 to 80 MB on first runs: success or a message and a status, then a run without it',
         \&memory_limits],
        ['limits: ulimit -n from 4 to 12 on first, warm and clean runs: success or a message naming the cause',
         \&descriptor_limits],
    );
    return map { row($_->[0], [verdict($_->[1])], sub { $_[0] eq 1 }) } @cases;
}

# ---- caches shared between systems, copies damaged in place ----------------------

# One cache, runs alternating between the machine (which has libcrypt) and
# the C-library-only root (which has none): the marker the machine's run
# leaves is only a hint there.
sub shared_between_systems {
    my $base = scratch_dir();
    my $c_only = source_dir() . '/tools/c-only-sandbox';
    for my $run (['machine', []], ['root', [$c_only]], ['root', [$c_only]], ['machine', []]) {
        my $r = run_one([@{ $run->[1] }, snapwick(), '-help'], cwd => $base, env => { TMPDIR => $base },
                        output => "$base.run", timeout => 60);
        return "$run->[0]: " . describe($r) unless help_ok($r);
    }
    return 1;
}

# Copies of one kind zeroed in place (the right size, other content, as a
# disk that lost a written file's blocks leaves them): the next runs start
# and the copies are written again.
sub zeroed_copies {
    my ($pattern, $env) = @_;
    my $base = scratch_dir();
    my $r = run_one([snapwick(), '-help'], env => { TMPDIR => $base }, output => "$base.run", timeout => 30);
    return 'first run: ' . describe($r) unless help_ok($r);
    my $cache = cache_dir_of($base);
    my %copies = map { ("$cache/$_" => slurp("$cache/$_")) } grep { $_ =~ $pattern } @{ files_below($cache) };
    return "no copies like $pattern" unless %copies;
    spit($_, "\0" x length $copies{$_}) for keys %copies;
    for my $run (1, 2) {
        $r = run_one([snapwick(), '-help'], env => { TMPDIR => $base, %{ $env || {} } }, output => "$base.run",
                     timeout => 30);
        # (debugging output comes before the usage)
        return "run $run after the damage: " . describe($r) unless $r->{status} == 1 && $r->{out} =~ /^usage:\n {8}snapwick /m;
    }
    my @left = grep { slurp($_) ne $copies{$_} } sort keys %copies;
    return @left ? "not written again: @left" : 1;
}

sub cache_copies {
    my ($scale) = @_;
    my @kinds = ([qr{\Alibperl\.so\.[\d.]+\z}], [qr{\Alibmox-host\.so\z}], [qr{\A[0-9a-f]{8}\.so\z}],
                 [qr{\A[0-9a-f]{8}\.so\z}, { MOX_GLOBAL_DEBUG => 1 }],
                 [qr{\A[0-9a-f]{8}\.pm\z}], [qr{\A[0-9a-f]{8}\.pm\z}, { MOX_GLOBAL_DEBUG => 1 }],
                 [qr{\A[0-9a-f]{8}\.pl\z}]);
    return (row('cache: one cache for the machine and the C-library-only root, runs alternating',
                [map { verdict(\&shared_between_systems) } 1 .. count(5, $scale)], sub { $_[0] eq 1 }),
            row('cache: zeroed copies (libperl, host library, extensions, modules, also debugging, program) mended',
                [map { my $kind = $_; map { verdict(sub { zeroed_copies(@$kind) }) } 1 .. count(3, $scale) } @kinds],
                sub { $_[0] eq 1 }));
}

# ---- all -------------------------------------------------------------------------

sub scenarios {
    my ($scale) = @_;
    return (
        [load => sub { load($scale) }],
        [crashes => sub { crashes($scale) }],
        [full_disk => sub { full_disk($scale) }],
        [read_only_base => sub { read_only_base() }],
        [cleaned_cache => sub { cleaned_cache($scale) }],
        [hostile_dirs => sub { hostile_dirs() }],
        [mutations => sub { mutations($scale, $scale >= 1 ? 12 : 6) }],
        [segments => sub { segments($scale, $scale >= 1 ? 12 : 6) }],
        [damaged_tool_inputs => sub { damaged_tool_inputs($scale) }],
        [damaged_app_inputs => sub { damaged_app_inputs($scale) }],
        (map { my $t = $_; ["fuzzing: $t" => sub { fuzzer($scale, $t) }] } sort keys %fuzz_targets),
        [filter_fuzz => sub { filter_fuzz($scale) }],
        [ftp_faults => sub { ftp_faults($scale) }],
        [hardening => sub { hardening($scale) }],
        [hardened_system => sub { hardened_system() }],
        [cache_copies => sub { cache_copies($scale) }],
    );
}

sub print_table {
    my (@rows) = @_;
    printf "%-100s %7s %7s  %s\n", 'scenario', 'trials', 'passed', 'what a failure looked like';
    printf "%-100s %7d %7d  %s\n", @$_{qw(scenario trials passed failure)} for @rows;
}

1;
