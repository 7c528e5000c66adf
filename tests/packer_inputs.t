# The packer's inputs as a hostile or careless user gives them: script
# names that need quoting, module directories with white space or glob
# characters, data file names the packed file gives a meaning of its own,
# an output that is one of the inputs, and -x on a script whose #! line has
# a switch perl takes only on its command line.
use strict;
use warnings;
use Test::More;
use FindBin;
use lib "$FindBin::Bin/lib", "$FindBin::Bin/../lib";
use MOX::Collect::Data;
use TestKit qw(build_dir source_dir scratch_dir slurp spit run);
use PackedRun qw(mox_pack plain_run packed_runs same_as_plain in_parallel);

my $dir = scratch_dir();
my $mox_pack = source_dir() . '/tools/mox-pack';

# Names a script may have; the last two cannot be written in a line
# directive, so messages show their line break or quote as "?".
my @names = ("it's.pl", 'say "hi".pl', 'back\\slash.pl', 'trail\\', 'cost$HOME.pl', 'at@home.pl', 'with space.pl',
             "caf\xc3\xa9.pl", "new\nline.pl", 'q" s.pl');
my $script_text = "use strict;\nprint 'I am ', __FILE__ =~ s{.*/}{}sr, \"\\n\";\nwarn \"a warning\\n\";\n"
                . "die 'and a death';\n";

subtest 'script names that need quoting pack and run as under perl' => sub {
    my @results = in_parallel(sub {
        my ($i) = @_;
        my $case = scratch_dir();
        my $script = "$case/$names[$i]";
        spit($script, $script_text);
        my $packed = mox_pack("$case/packed", [], $script);
        return { packed => $packed } if $packed->{status};
        return { packed => $packed, plain => plain_run($script, []), runs => packed_runs("$case/packed", []) };
    }, 0 .. $#names);
    for my $i (0 .. $#names) {
        my ($name, $r) = ($names[$i], $results[$i]);
        (my $shown = $name) =~ s/\n/\\n/g;
        if ($r->{error}) { fail("$shown: $r->{error}"); next }
        unless (is $r->{packed}{status}, 0, "$shown: packed") { diag $r->{packed}{err}; next }
        my $plain = $r->{plain};
        is $plain->{status}, 255, "$shown: the plain run dies" or diag $plain->{err};
        if ($name =~ /\n|".*\s|\s.*"/s) {
            my $written = $name =~ tr/"\n/??/r;
            s/\Q$name\E/$written/g for @$plain{qw(out err)};
        }
        is_deeply [same_as_plain($plain, $r->{runs})], [], "$shown: cold, warm and clean as under perl"
            or diag "plain: '$plain->{out}' '$plain->{err}'";
    }
};

subtest 'module directories with white space or glob characters: computed loads and rules find their files' => sub {
    my $script = "$dir/pick.pl";
    spit($script, "my \$which = shift;\nrequire \"Hostile/Ns/\$which.pm\";\nprint \"Hostile::Ns::\$which\"->hello, \"\\n\";\n");
    for my $lib ('my lib', 'lib[1]', 'lib{a,b}', 'lib*') {
        mkdir "$dir/$_" for $lib, "$lib/Hostile", "$lib/Hostile/Ns";
        spit("$dir/$lib/Hostile/Ns/$_.pm", "package Hostile::Ns::$_;\nsub hello { '$_ from $lib' }\n1;\n") for qw(One Two);
        my $out = "$dir/pick-" . ($lib =~ tr/a-z//cdr);
        my $r = mox_pack($out, ['-I', "$dir/$lib"], $script);
        unless (is $r->{status}, 0, "-I '$lib': packed") { diag $r->{err}; next }
        is packed_runs($out, ['Two'])->{cold}{out}, "Two from $lib\n", "-I '$lib': the namespace's modules are carried";
        spit("$dir/$lib/Hostile/Ns/table.e2x", "table\n");
        is_deeply [map { $_->[0] } MOX::Collect::Data::expand('Hostile/Ns/*.e2x', "$dir/$lib")], ['Hostile/Ns/table.e2x'],
            "-I '$lib': a rule's glob below it matches its files";
    }
};

subtest '-a names that are the packed file\'s own are refused, writing nothing' => sub {
    my $script = "$dir/plain.pl";
    spit($script, "print qq{ok\\n};\n");
    spit("$dir/d.txt", "data\n");
    mkdir "$dir/d";
    spit("$dir/d/x.txt", "data\n");
    my @refused = (
        ['d.txt=script/main.pl', qr/script\/main\.pl is a name of the packed file's own/],
        ['d.txt=main.pl',        qr/main\.pl is a name of the packed file's own/],
        ['d.txt=shlib/libperl.so.5.36', qr/shlib\/libperl\.so\.5\.36 is a name .*\(add a shared library with -l/],
        ['d.txt=shlib/libmox-host.so', qr/shlib\/libmox-host\.so is a name of the packed file's own/],
        ['d=shlib',              qr/shlib\/x\.txt is a name of the packed file's own/],
        ['d.txt=META.yml',       qr/META\.yml is a name of the packed file's own/],
        ['d.txt=MANIFEST',       qr/MANIFEST is a name of the packed file's own/],
        ['d.txt=lib',            qr/lib is a name of the packed file's own/],
        ['d.txt=script',         qr/script is a name of the packed file's own/],
        ['d.txt=script/plain.pl', qr/would both be stored as script\/plain\.pl/],
        ['d.txt=lib/strict.pm/x', qr/lib\/strict\.pm\/x and the member lib\/strict\.pm cannot both be/],
        ['d.txt=lib/File',       qr/lib\/File and the member lib\/File\/\S+ cannot both be/],
        ['d.txt=./script/plain.pl', qr/member names are relative, with no empty, \. or \.\. part: \.\/script\/plain\.pl/],
        ['d.txt=../up.txt',      qr/member names are relative, with no empty, \. or \.\. part: \.\.\/up\.txt/],
        ['d.txt=docs/',          qr/member names are relative, with no empty, \. or \.\. part: docs\//],
    );
    for my $case (@refused) {
        my ($spec, $message) = @$case;
        my $r = run([$mox_pack, '-o', "$dir/refused", '-a', $spec, $script], cwd => $dir);
        is $r->{status}, 2, "-a $spec: refused";
        like $r->{err}, $message, "-a $spec: its message";
        ok !-e "$dir/refused", "-a $spec: nothing written";
    }
    my $r = run([$mox_pack, '-o', "$dir/given", '-a', 'd.txt=docs/d.txt', '-a', 'd=script/d', $script], cwd => $dir);
    is $r->{status}, 0, 'names of the program\'s own tree are taken' or diag $r->{err};
};

subtest 'an output that is one of the inputs is refused, writing nothing' => sub {
    my $case = scratch_dir();
    spit("$case/v.pl", "print qq{v\\n};\n");
    spit("$case/d.txt", "data\n");
    symlink 'v.pl', "$case/soft.pl" or die;
    link "$case/v.pl", "$case/hard.pl" or die;
    my $archive = source_dir() . '/tools/mox-archive';
    is run([$archive, '-o', "$case/app.mox", "$case/v.pl"])->{status}, 0, 'an archive to pack';
    my $mox_copy = "$case/mox";
    spit($mox_copy, slurp(build_dir() . '/mox'), 0755);
    my @cases = (
        [[$mox_pack, '-o', 'v.pl', 'v.pl'], 'v.pl', 'the script'],
        [[$mox_pack, '-o', 'soft.pl', 'v.pl'], 'v.pl', 'the script through a symbolic link'],
        [[$mox_pack, '-o', 'hard.pl', 'v.pl'], 'v.pl', 'the script through a hard link'],
        [[$mox_pack, '-o', "$case/./v.pl", "$case/v.pl"], 'v.pl', 'the script by another path'],
        [[$mox_pack, '-o', 'd.txt', '-a', 'd.txt', 'v.pl'], 'd.txt', 'a data file'],
        [[$archive, '-o', 'v.pl', 'v.pl'], 'v.pl', 'mox-archive: the script'],
        [[$mox_copy, '-q', '-B', '-Oapp.mox', 'app.mox'], 'app.mox', 'mox -B: the archive'],
        [[$mox_copy, '-q', '-B', "-O$mox_copy", 'app.mox'], 'mox', 'mox -B: the running tool'],
    );
    for my $c (@cases) {
        my ($command, $victim, $what) = @$c;
        my $before = slurp("$case/$victim");
        my $r = run($command, cwd => $case, env => { TMPDIR => $case });
        isnt $r->{status}, 0, "$what: refused";
        like $r->{err}, qr/would replace the input \S*\Q$victim\E \(the same file\); write the output elsewhere/,
            "$what: its message";
        ok slurp("$case/$victim") eq $before, "$what: the input is unchanged";
    }
    opendir(my $d, $case) or die "$case: $!";
    is_deeply [grep { /^\.mox-/ } readdir $d], [], 'no partial output left';
};

subtest '-x on a script whose #! line has -C: its run collects what it loads' => sub {
    my $case = scratch_dir();
    my $script = "$case/unicode.pl";
    spit($script, "#!/usr/bin/perl -CAS\nmy \$name = join '::', 'Time', 'gmtime';\n(my \$file = \"\$name.pm\") =~ s{::}{/}g;\n"
        . "require \$file;\nprint \"\\x{e9} \", length(\$ARGV[0]), ' ', Time::gmtime::gmtime(86400 * 400)->year, \"\\n\";\n", 0755);
    my $plain = run([$script, "\xc3\xa9"]);
    is $plain->{out}, "\xc3\xa9 1 71\n", 'run directly, the switch applies';
    my $r = mox_pack("$case/packed", ['-x'], $script, '--', "\xc3\xa9");
    is $r->{status}, 0, 'packed with -x' or return diag $r->{err};
    unlike $r->{err}, qr/Too late/, 'the run took the switch';
    is_deeply [same_as_plain($plain, packed_runs("$case/packed", ["\xc3\xa9"]))], [], 'cold, warm and clean as run directly';

    spit("$case/fails.pl", "print qq{starting\\n};\nexit 3;\n");
    $r = mox_pack("$case/fails", ['-x'], "$case/fails.pl");
    is $r->{status}, 0, 'a run for -x that fails still packs';
    like $r->{err}, qr/warning: the run of \Q$case\E\/fails\.pl for -x exited with status 3; only what it loaded until then is carried/,
        'and is named';
};

subtest 'a file loaded by a path that is not there is reported with its place and the way out' => sub {
    my $case = scratch_dir();
    spit("$case/paths.pl", "require './no-such.pl' if \@ARGV;\nprint qq{ok\\n};\n");
    my $r = mox_pack("$case/packed", [], "$case/paths.pl");
    is $r->{status}, 0, 'packed';
    like $r->{err}, qr{^mox-pack: \Q$case\E/paths\.pl line 1: \./no-such\.pl is loaded by its path but is not there to carry; the packed program looks for it at that path where it runs$}m,
        'the place and what the packed program does';

    # As grog loads its subs.pl: from a directory the program puts in @INC when it runs.
    mkdir "$case/subs";
    spit("$case/subs/grogsubs.pl", "sub from_subs { 'from subs' }\n1;\n");
    spit("$case/grogish.pl", "use FindBin;\nunshift \@INC, \"\$FindBin::Bin/subs\";\nrequire 'grogsubs.pl';\nprint from_subs(), qq{\\n};\n");
    $r = mox_pack("$case/grogish", [], "$case/grogish.pl");
    like $r->{err}, qr{^mox-pack: \Q$case\E/grogish\.pl line 3: grogsubs\.pl is loaded from \@INC, but no module directory holds it when packing; name its directory with -I$}m,
        'a file searched in @INC that no module directory holds: the place and the way out';
    $r = mox_pack("$case/grogish", ['-I', "$case/subs"], "$case/grogish.pl");
    unlike $r->{err}, qr/grogsubs/, 'with -I, nothing to say';
    rename "$case/subs", "$case/gone" or die;
    is packed_runs("$case/grogish", [])->{cold}{out}, "from subs\n", 'and the file is carried';
};

done_testing;
