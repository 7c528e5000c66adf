# The launcher run as a process, carrying the interpreter library and a
# stand-in child that prints its argument vector and environment.
use strict;
use warnings;
use Test::More;
use FindBin;
use lib "$FindBin::Bin/../lib", "$FindBin::Bin/lib";
use MOX::Collect::Shlib;
use TestKit qw(build_dir run scratch_dir slurp spit user_name cache_dir left_after_clean_run);
use File::Copy qw(copy);
use MoxPayload qw(write_packed);

my $launcher = build_dir() . '/myldr/launcher_test_child';
# The interpreter library the build carries, under the name it is written as.
my $library  = MOX::Collect::Shlib::interpreter_library();
my $soname   = MOX::Collect::Shlib::soname_of($library);
my $version  = sprintf '%vd', $^V;
my $slot     = '__ENV_MOX_CLEAN__' . (' ' x 15);

# The offsets where the copy differs from the ELF library outside its
# relocation tables and dynamic section (all of them where the sizes differ).
sub changed_outside_relocations {
    my ($copy, $original) = @_;
    return ('size') if length $copy != length $original;
    my ($shoff, $shentsize, $shnum) = (unpack('Q<', substr($original, 0x28, 8)), unpack('S<S<', substr($original, 0x3a, 4)));
    my @tables;
    for my $i (0 .. $shnum - 1) {
        my ($type, $offset, $size) = (unpack('x4 L< x16 Q< Q<', substr($original, $shoff + $i * $shentsize, 40)));
        push @tables, [$offset, $offset + $size] if $type == 4 || $type == 6;    # SHT_RELA, SHT_DYNAMIC
    }
    my @changed;
    my $xor = $copy ^ $original;
    while ($xor =~ /[^\0]/g) {
        my $at = pos($xor) - 1;
        push @changed, $at unless grep { $at >= $_->[0] && $at < $_->[1] } @tables;
    }
    return @changed;
}

# A fresh base directory and a copy of the launcher named $name in it.
sub setup {
    my ($name) = @_;
    my $dir = scratch_dir();
    mkdir "$dir/base";
    copy($launcher, "$dir/$name") or die $!;
    chmod 0755, "$dir/$name";
    return ($dir, "$dir/$name");
}

sub launch {
    my ($exe, $args, %env) = @_;
    my $r = run([$exe, @$args],
        env => { TMPDIR => undef, TEMP => undef, TMP => undef, MOX_GLOBAL_TEMP => undef,
                 MOX_GLOBAL_CLEAN => undef, MOX_GLOBAL_DEBUG => undef, LD_LIBRARY_PATH => undef,
                 LIBPATH => undef, LIBRARY_PATH => undef, DYLD_LIBRARY_PATH => undef, %env });
    my %child = (argv => [], env => {});
    for (split /\n/, $r->{out}) {
        push @{ $child{argv} }, $1 if /^argv\[\d+\]=(.*)/;
        $child{env}{$1} = $2 if /^env:([^=]+)=(.*)/;
        $child{self} = $1 if /^self=(.*)/;
    }
    return ($r, \%child);
}

subtest 'first run writes both files and starts the child from the cache directory' => sub {
    my ($dir, $exe) = setup('tool');
    my ($r, $c) = launch($exe, ['a', '=b', 'c d', ''], TMPDIR => "$dir/base", PATH => "/usr/bin:/bin");
    is $r->{status}, 0, 'child status';
    my $private = cache_dir("$dir/base", $exe);
    for my $f ($soname, 'host/tool') {
        ok -f "$private/$f", "$f written";
        is sprintf('%o', (stat "$private/$f")[2] & 07777), '755', "$f mode";
    }
    is_deeply [changed_outside_relocations(slurp("$private/$soname"), slurp($library))], [],
        'library bytes: the interpreter library, its references to its own functions bound';
    is $c->{self}, "$private/host/tool", 'child started under the launcher name, off PATH';
    is_deeply $c->{argv}, [$exe, 'a', '=b', 'c d', ''], 'argv unchanged';
    my $e = $c->{env};
    is_deeply [grep { /^MOX_ARG/ } keys %$e], [], 'the arguments are not copied into the environment';
    is $e->{MOX_SPAWNED}, '1';
    is $e->{MOX_INITIALIZED}, '1';
    is $e->{MOX_PROGNAME}, $exe;
    is $e->{MOX_TEMP}, $private;
    is $e->{PATH}, "$private:/usr/bin:/bin", 'PATH prefixed';
    is $e->{$_}, $private, "$_ set" for qw(LD_LIBRARY_PATH LIBPATH LIBRARY_PATH DYLD_LIBRARY_PATH);
    ok !exists $e->{MOX_CLEAN}, 'no clean flag';

    my @written = map { (stat "$private/$_")[1, 9] } $soname, 'host/tool';
    my ($r2, $c2) = launch($exe, [], TMPDIR => "$dir/base");
    is_deeply [map { (stat "$private/$_")[1, 9] } $soname, 'host/tool'], \@written, 'the second run writes nothing';
    is $r2->{status}, 0, 'second run';
    is $c2->{self}, "$private/host/tool", 'same directory reused';

    copy($exe, "$dir/other") and chmod 0755, "$dir/other";
    my ($r3, $c3) = launch("$dir/other", [], TMPDIR => "$dir/base");
    is $c3->{self}, "$private/host/other", 'a copy starts under its own name in the same cache directory';
};

subtest 'a first run stages the archive tree and the shared libraries while it hashes' => sub {
    my $dir = scratch_dir();
    mkdir "$dir/base";
    my $exe = "$dir/app";
    write_packed($exe, loader => $launcher, records => [], archive => {
        'lib/' => '', 'lib/A.pm' => "1;\n", 'shlib/' => '', 'shlib/libfoo.so.1' => 'library bytes',
        'shlib/$version/' => '', "shlib/$version/libbar.so" => 'versioned' });
    my ($r) = launch($exe, [], TMPDIR => "$dir/base");
    is $r->{status}, 0, 'child status';
    my $private = cache_dir("$dir/base", $exe);
    is slurp("$private/inc/lib/A.pm"), "1;\n", 'the tree is in place';
    is slurp("$private/libfoo.so.1"), 'library bytes', 'a shared library beside the interpreter library';
    is sprintf('%o', (stat "$private/libfoo.so.1")[2] & 07777), '755', 'its mode';
    ok !-e "$private/libbar.so" && !-e "$private/shlib", 'a library below a version directory is left to the host';
    is_deeply [glob "$dir/base/mox-*/stage-*"], [], 'no staging directory left';
    my $inode = (stat "$private/libfoo.so.1")[1];
    unlink glob "$dir/base/mox-*/digests/*";    # hashed again, staged again
    launch($exe, [], TMPDIR => "$dir/base");
    is((stat "$private/libfoo.so.1")[1], $inode, 'a run that hashes again keeps the complete copy');

    # What launchers killed while staging left; a live one's is kept.
    my $user_dir = "$dir/base/mox-" . user_name();
    my $gone = fork // die;
    exit 0 unless $gone;
    waitpid $gone, 0;
    for my $pid ($gone, $$) {
        mkdir "$user_dir/stage-$pid";
        spit("$user_dir/stage-$pid/$soname", 'left');
    }
    unlink glob "$user_dir/digests/*";
    launch($exe, [], TMPDIR => "$dir/base");
    ok !-e "$user_dir/stage-$gone", 'the staging directory of a launcher that is gone is removed';
    ok -e "$user_dir/stage-$$/$soname", 'that of a running process is kept';
};

subtest 'exit status of the child comes back' => sub {
    my ($dir, $exe) = setup('tool');
    is((launch($exe, [], TMPDIR => "$dir/base", TEST_CHILD_EXIT => 5))[0]{status}, 5, 'status 5');
    is((launch($exe, [], TMPDIR => "$dir/base", TEST_CHILD_SIGNAL => 9))[0]{status}, 137, 'killed by SIGKILL');
};

subtest 'clean mode removes the process directory and the emptied user directory' => sub {
    my ($dir, $exe) = setup('tool');
    my ($r, $c) = launch($exe, [], TMPDIR => "$dir/base", MOX_GLOBAL_CLEAN => 1);
    is $r->{status}, 0;
    like $c->{env}{MOX_TEMP}, qr{/mox-\w+/temp-\d+$}, 'process directory';
    is_deeply [left_after_clean_run($c->{env}{MOX_TEMP}, "$dir/base/mox-" . user_name())], [],
        'process directory and user directory removed';

    my $bytes = slurp($exe);
    is(() = $bytes =~ /__ENV_MOX_CLEAN__ {15}/g, 1, 'one launcher slot (the stand-in child has none)');
    (my $patched = $bytes) =~ s/__ENV_MOX_CLEAN__ {15}/__ENV_MOX_CLEAN__MOX_CLEAN=1    /;
    spit("$dir/patched", $patched, 0755);
    ($r, $c) = launch("$dir/patched", [], TMPDIR => "$dir/base");
    is $c->{env}{MOX_CLEAN}, '1', 'clean flag from the slot';
    is_deeply [left_after_clean_run($c->{env}{MOX_TEMP})], [], 'patched copy cleans up';

    ($r, $c) = launch($exe, [], MOX_GLOBAL_TEMP => "$dir/given", MOX_GLOBAL_CLEAN => 1);
    is $c->{env}{MOX_TEMP}, "$dir/given";
    ok -f "$dir/given/$soname", 'a global directory is kept';
};

subtest 'failures to create the private directory' => sub {
    my ($dir, $exe) = setup('tool');
    spit("$dir/plain", 'x');
    my ($r) = launch($exe, [], MOX_GLOBAL_TEMP => "$dir/plain/sub");
    is $r->{status}, 2, 'status 2';
    is $r->{err}, "$exe: creation of private temporary subdirectory $dir/plain/sub failed - aborting with 20.\n"
        . "$exe: Not a directory; a part of the path is a file, not a directory: set MOX_GLOBAL_TEMP to a directory.\n";
    is $r->{out}, '', 'no child';

    mkdir "$dir/ro", 0755;
    ($r) = run(['setpriv', '--reuid=nobody', '--regid=nogroup', '--clear-groups', $exe],
               env => { MOX_GLOBAL_TEMP => "$dir/ro" });
    is $r->{status}, 2, 'unwritable private directory: status 2';
    is $r->{err}, "$exe: creation of $dir/ro/$soname failed - aborting with 13.\n"
        . "$exe: Permission denied; set MOX_GLOBAL_TEMP to a directory you can write.\n", 'message';
};

subtest 'a private directory that holds the running executable is refused' => sub {
    my ($dir, $exe) = setup('tool');
    mkdir "$dir/host";
    copy($exe, "$dir/host/tool") and chmod 0755, "$dir/host/tool";
    my ($r) = launch("$dir/host/tool", [], MOX_GLOBAL_TEMP => $dir);
    is $r->{status}, 2, 'status 2';
    like $r->{err}, qr/refusing to use \Q$dir\E: it holds the running executable/, 'message';
    is slurp("$dir/host/tool"), slurp($exe), 'the executable is untouched';
};

subtest 'unsafe per-user directories are refused' => sub {
    my ($dir, $exe) = setup('tool');
    my $user_dir = "$dir/base/mox-" . user_name();
    my @cases = (
        [ 'owned by another user', sub { mkdir $user_dir, 0700; chown scalar(getpwnam 'nobody'), -1, $user_dir } ],
        [ 'a symbolic link', sub { mkdir "$dir/elsewhere"; symlink "$dir/elsewhere", $user_dir } ],
        [ 'writable by group or others', sub { mkdir $user_dir; chmod 0777, $user_dir } ],
    );
    for my $case (@cases) {
        my ($what, $make) = @$case;
        system('rm', '-rf', $user_dir);
        $make->();
        my ($r) = launch($exe, [], TMPDIR => "$dir/base");
        is $r->{status}, 2, "$what: status 2";
        like $r->{err}, qr/^\Q$exe\E: refusing to use \Q$user_dir\E: .+ - aborting\.$/, "$what: message";
        is $r->{out}, '', "$what: no child";
    }
    my @inside = glob "$dir/elsewhere/*";
    is scalar(@inside), 0, 'nothing written through the link';
};


subtest 'twenty simultaneous first runs all succeed' => sub {
    my ($dir, $exe) = setup('tool');
    my @pids;
    for my $i (1 .. 20) {
        my $pid = fork;
        if (!$pid) {
            $ENV{TMPDIR} = "$dir/base";
            $ENV{TEST_CHILD_EXIT} = 7;
            open STDOUT, '>', "$dir/out$i";
            exec $exe, "run$i" or exit 99;
        }
        push @pids, $pid;
    }
    my @status = map { waitpid($_, 0); $? >> 8 } @pids;
    is_deeply \@status, [(7) x 20], 'every run ended with the child status';
    is scalar(grep { slurp("$dir/out$_") =~ /^argv\[1\]=run$_$/m } 1 .. 20), 20, 'every child ran';
};

done_testing;
