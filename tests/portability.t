# Packed files on a system with nothing but the C library, reproducible
# packing, and no path of the build machine inside a packed file.
use strict;
use warnings;
use Test::More;
use FindBin;
use lib "$FindBin::Bin/../lib", "$FindBin::Bin/lib";
use MOX::Collect::Shlib;
use TestKit qw(build_dir source_dir scratch_dir slurp spit run start_display start_ftp wait_until_settled);
use PackedRun qw(mox_pack);

my $snapwick = build_dir() . '/snapwick';
my $c_only = source_dir() . '/tools/c-only-sandbox';

# The newest C library symbol version a file needs, as [major, minor].
sub glibc_floor {
    my ($file) = @_;
    my $r = run(['objdump', '-T', $file]);
    my @versions = map { [split /\./] } $r->{out} =~ /\bGLIBC_(\d+\.\d+)/g;
    my ($newest) = sort { $b->[0] <=> $a->[0] || $b->[1] <=> $a->[1] } @versions;
    return $newest || [0, 0];
}

subtest 'the native stages need no C library newer than the interpreter library does' => sub {
    my $perl_library = MOX::Collect::Shlib::interpreter_library();
    ok $perl_library, "the interpreter library: $perl_library" or return;
    my $limit = glibc_floor($perl_library);
    ok $limit->[0] >= 2, "it needs GLIBC_$limit->[0].$limit->[1]";
    my $dir = scratch_dir();
    run([$snapwick, '-help'], env => { TMPDIR => $dir });    # writes the host and the capture program
    my ($cache) = glob "$dir/mox-*/cache-*";
    my @stages = ($snapwick, build_dir() . '/mox', glob("$cache/host/*"), "$cache/snapwick-capture");
    is scalar(@stages), 4, 'the launcher, the tool, the host and the capture program';
    ok !-e "$cache/libcrypt.so.1", "the machine's own libcrypt is used: the carried one is not written";
    for my $stage (@stages) {
        my $floor = glibc_floor($stage);
        ok $floor->[0] < $limit->[0] || ($floor->[0] == $limit->[0] && $floor->[1] <= $limit->[1]),
            (split m{/}, $stage)[-1] . ": GLIBC_$floor->[0].$floor->[1], at most the interpreter's $limit->[0].$limit->[1]";
    }
};

subtest 'a system with nothing but the C library' => sub {
    my $dir = scratch_dir();
    mkdir "$dir/tmp";
    my $r = run([$c_only, 'ls', '/'], cwd => $dir);
    like $r->{err}, qr/error while loading shared libraries/, 'ordinary programs do not start there';
    $r = run([$c_only, $snapwick, '-help'], cwd => $dir, env => { TMPDIR => "$dir/tmp" });
    is $r->{status}, 1, 'the packed snapwick starts' or diag $r->{err};
    ok glob("$dir/tmp/mox-*/cache-*/libcrypt.so.1"), 'with the carried libcrypt, the root having none';
    like $r->{out}, qr/^\nusage:\n        snapwick /, 'and prints its usage';

    my $display = start_display('320x240');
    system('xsetroot', '-display', $display, '-solid', '#20c020') == 0 or die;
    my $ftp = start_ftp();
    spit("$dir/snapwick.cfg", "ftphost: $ftp->{host}\nftpuser: $ftp->{user}\nftppassword: $ftp->{password}\noutput: cap\n");
    $r = run([$c_only, $snapwick], cwd => $dir, env => { TMPDIR => "$dir/tmp", DISPLAY => $display });
    is $r->{status}, 0, 'a real capture, uploaded' or diag $r->{err};
    ok -s "$dir/cap.jpg", 'captured';
    is slurp("$ftp->{home}/cap.jpg"), slurp("$dir/cap.jpg"), 'uploaded byte for byte';

    my $packed = mox_pack("$dir/libxml", [], "$FindBin::Bin/corpus/libxml.pl");
    is $packed->{status}, 0, 'an XML::LibXML script packed' or diag $packed->{err};
    # The host runs in the launcher's process, whose dynamic loader is not
    # told of the private directory; the later run takes the warm path.
    wait_until_settled("$dir/libxml");
    for my $run ('first', 'later') {
        $r = run([$c_only, "$dir/libxml"], cwd => $dir, env => { TMPDIR => "$dir/tmp" });
        is $r->{out}, "1,2\n", "$run run: with its libxml2 from the packed file" or diag $r->{err};
    }
};

subtest 'a cache shared with a system that has libcrypt' => sub {
    my $dir = scratch_dir();
    mkdir "$dir/tmp";
    my %env = (TMPDIR => "$dir/tmp");
    my @runs = (['the machine, which has libcrypt', []], ['the C-library-only root', [$c_only]],
                ['the root again', [$c_only]], ['the machine again', []]);
    for my $run (@runs) {
        my $r = run([@{ $run->[1] }, $snapwick, '-help'], cwd => $dir, env => \%env);
        is $r->{status}, 1, "$run->[0]: snapwick starts" or diag $r->{err};
        like $r->{out}, qr/^\nusage:\n        snapwick /, "$run->[0]: prints its usage";
        if ($run == $runs[0]) {
            ok glob("$dir/tmp/mox-*/cache-*/libcrypt.so.1.from-machine"), "the machine's libcrypt is marked as used";
        } elsif ($run == $runs[1]) {
            ok glob("$dir/tmp/mox-*/cache-*/libcrypt.so.1"), 'the root, which has none, wrote the carried one';
            ok !glob("$dir/tmp/mox-*/cache-*/libcrypt.so.1.from-machine"), 'and the marker went';
        }
    }
};

subtest 'packing is reproducible' => sub {
    my $script = "$FindBin::Bin/corpus/html_entities.pl";
    for my $epoch (undef, 1_700_000_000) {
        my $label = defined $epoch ? 'SOURCE_DATE_EPOCH' : 'time stamps of the inputs';
        local $ENV{SOURCE_DATE_EPOCH} = $epoch;
        delete $ENV{SOURCE_DATE_EPOCH} unless defined $epoch;
        my @outputs;
        for my $round (1, 2) {
            my $dir = scratch_dir();
            mox_pack("$dir/one", [], $script)->{status} == 0 or die;
            my $r = run([source_dir() . '/tools/mox-archive', '-o', "$dir/two.mox", $script], cwd => $dir);
            $r = run([build_dir() . '/mox', '-q', '-B', "-O$dir/two", "$dir/two.mox"], cwd => $dir,
                     env => { TMPDIR => $dir, MOX_GLOBAL_CLEAN => 1, PERL5LIB => undef });
            push @outputs, [map { slurp("$dir/$_") } 'one', 'two.mox', 'two'];
            sleep 1 if $round == 1;
        }
        ok $outputs[0][0] eq $outputs[1][0], "$label: mox-pack gives the same bytes twice";
        ok $outputs[0][1] eq $outputs[1][1], "$label: mox-archive gives the same archive twice";
        ok $outputs[0][2] eq $outputs[1][2], "$label: and packing it the same executable";
    }
};

subtest 'no path of the build machine inside' => sub {
    my $dir = scratch_dir();
    mox_pack("$dir/packed", [], "$FindBin::Bin/corpus/html_entities.pl");
    for my $file ($snapwick, build_dir() . '/mox', "$dir/packed") {
        my $bytes = slurp($file);
        for my $path (source_dir(), build_dir()) {
            is index($bytes, $path), -1, "$file holds no $path";
        }
    }
    my $r = run([$snapwick, '-configure'], env => { TMPDIR => $dir });
    unlike $r->{out} . $r->{err}, qr{\Q${\ source_dir()}\E}, 'messages name no build directory';
};

subtest 'the inspector names the C library version needed and the part that sets it' => sub {
    # The interpreter library sets the floor; POSIX's native part may ask
    # for more, and nothing else does.
    my $floor = MOX::Collect::Shlib::glibc_needed(MOX::Collect::Shlib::interpreter_library());
    my ($posix_so) = grep { -f } map { "$_/auto/POSIX/POSIX.so" } @INC;
    my $posix = MOX::Collect::Shlib::glibc_needed($posix_so);
    my $r = run([source_dir() . '/tools/mox-inspect', $snapwick]);
    if (MOX::Collect::Shlib::version_cmp($posix, $floor) > 0) {
        like $r->{out}, qr{^C library needed: glibc \Q$posix\E or later \(set by lib/auto/POSIX/POSIX\.so\)$}m,
            "snapwick: $posix, set by POSIX.so";
    } else {
        like $r->{out}, qr{^C library needed: glibc \Q$floor\E or later \(}m, "snapwick: the interpreter library's $floor";
    }
    like $r->{out}, qr/^carried fallback libcrypt\.so\.1: glibc 2\.\d+ or later, used only where the machine has no libcrypt\.so\.1$/m,
        'the carried libcrypt is named apart';
    unlike $r->{out}, qr/^carried fallback libmox-host/m, "the host's library is no fallback";
    my $dir = scratch_dir();
    spit("$dir/hello.pl", "print qq{hello\\n};\n");
    is mox_pack("$dir/hello", [], "$dir/hello.pl")->{status}, 0, 'a hello-world packed';
    $r = run([source_dir() . '/tools/mox-inspect', "$dir/hello"]);
    like $r->{out}, qr/^C library needed: glibc \Q$floor\E or later/m, "hello-world: the interpreter library's $floor";
};

done_testing;
