# The archive module loader: member lookup, archives named on the command
# line, wildcards, %INC, reloading, member scripts and the entry script.
use strict;
use warnings;
use Test::More;
use FindBin;
use lib "$FindBin::Bin/lib", "$FindBin::Bin/../lib";
use TestKit qw(source_dir build_dir scratch_dir slurp spit);
use MoxPayload qw(write_packed bare_loader run_packed zip_of);
use Config;

my $dir = scratch_dir();
mkdir "$dir/tmp";
sub go { run_packed($_[0], $_[1], tmpdir => "$dir/tmp", cwd => $dir, env => $_[2]) }

my ($ver, $arch) = @Config{qw(version archname)};

subtest 'member lookup order' => sub {
    my @places = ('lib/', 'arch/', "$arch/", "$ver/", "$ver/$arch/", '');
    spit("$dir/order.pl", 'use Order; print "$Order::from\n";');
    for my $i (0 .. $#places) {
        my %members = map { ("$_" . 'Order.pm' => "package Order; our \$from = '$_'; 1;\n") } @places[$i .. $#places];
        zip_of(\%members)->writeToFileNamed("$dir/order$i.mox");
        my $r = go(bare_loader(), ["-Aorder$i.mox", 'order.pl']);
        is $r->{out}, "$places[$i]\n", "served from \"$places[$i]Order.pm\" before the later places" or diag $r->{err};
    }
};

subtest 'an archive named on the command line' => sub {
    zip_of({ 'script/main.pl' => 'print "app [@ARGV]\n";' })->writeToFileNamed("$dir/app.mox");
    my $r = go(bare_loader(), ['app', 'x']);
    is $r->{out}, "app [x]\n", 'app.mox runs when named as "app"' or diag $r->{err};
    zip_of({ 'script/tool.pl' => 'print "tool [@ARGV]\n";' })->writeToFileNamed("$dir/tools.mox");
    $r = go(bare_loader(), ['tools.mox', 'tool', 'y']);
    is $r->{out}, "tool [y]\n", 'without an entry script the first argument names a member';
    $r = go(bare_loader(), ['tools.mox', 'nothing']);
    like $r->{err}, qr/^Can't open perl script "nothing": No such file or directory at /, 'no such member';
};

subtest 'import with a wildcard, %INC after serving' => sub {
    mkdir "$dir/w";
    zip_of({ 'lib/WA.pm' => "package WA; 1;\n" })->writeToFileNamed("$dir/w/a.mox");
    zip_of({ 'lib/WB.pm' => "package WB; 1;\n" })->writeToFileNamed("$dir/w/b.mox");
    spit("$dir/wild.pl", qq{use MOX '$dir/w/*.mox'; use WA; use WB; print "\$INC{'WA.pm'}\\n\$INC{'WB.pm'}\\n";});
    my $r = go(bare_loader(), ['wild.pl']);
    my @inc = split /\n/, $r->{out};
    is scalar(@inc), 2, 'modules of both archives load' or diag $r->{err};
    like $_, qr{/cache-[0-9a-f]+/[0-9a-f]{8}\.pm\z}, '%INC names the copy in the private directory' for @inc;
    is slurp($inc[0]), "package WA; 1;\n", 'the copy holds the member';
};

subtest 'reload_libs' => sub {
    zip_of({ 'lib/Ver.pm' => "package Ver; our \$v = 'old'; 1;\n" })->writeToFileNamed("$dir/ver.mox");
    spit("$dir/reload.pl", <<'EOF');
use MOX 'ver.mox';
use Ver;
print "$Ver::v\n";
use Archive::Zip;
my $zip = Archive::Zip->new;
$zip->addString("package Ver; no warnings; our \$v = 'new'; 1;\n", 'lib/Ver.pm');
$zip->writeToFileNamed('ver.mox');
MOX::reload_libs();
print "$Ver::v\n";
EOF
    my $r = go(bare_loader(), ['reload.pl']);
    is $r->{out}, "old\nnew\n", 'the changed archive is read again' or diag $r->{err};
};

subtest 'member scripts report their own names and lines' => sub {
    zip_of({ 'script/main.pl' => "\n\ndie 'oops';\n" })->writeToFileNamed("$dir/oops.mox");
    my $r = go(bare_loader(), ['oops.mox']);
    is $r->{err}, "oops at script/main.pl line 3.\n", 'name and line of the member';
};

subtest 'the entry script runs the application member' => sub {
    my $main = slurp(source_dir() . '/app/script/main.pl');
    my $exe = "$dir/entry";
    write_packed($exe, archive => { 'script/main.pl' => $main,
        'script/snapwick.pl' => "print qq{app [\@ARGV]\\n};\n\nwarn 'here';\nexit 5;\n" });
    my $r = go($exe, ['-help']);
    is $r->{out}, "app [-help]\n", 'script/snapwick.pl runs with the arguments' or diag $r->{err};
    is $r->{status}, 5, 'its exit status';
    like $r->{err}, qr{\Ahere at (\S+/inc/script/snapwick\.pl) line 3\.\n\z},
        'messages name its copy in the private directory, line as in the member';
    my ($copy) = $r->{err} =~ /at (\S+) line/;
    is slurp($copy), "print qq{app [\@ARGV]\\n};\n\nwarn 'here';\nexit 5;\n", 'a readable file with its source'
        if defined $copy;
    write_packed("$dir/entry-missing", archive => { 'script/main.pl' => $main });
    $r = go("$dir/entry-missing", []);
    like $r->{err}, qr/^Can't open perl script "script\/snapwick\.pl": No such file or directory \((?:MOX::Zip|Archive::Zip::Archive)=HASH\(0x[0-9a-f]+\)\) at /,
        'the message when the member is missing';
    isnt $r->{status}, 0, 'failure status';
};

subtest 'the small archive reader: methods of neither reader are reported against it' => sub {
    require MOX::Zip;
    my $zip = MOX::Zip->read(build_dir() . '/snapwick.mox') or die $@;
    eval { $zip->memberNamd('script/main.pl') };
    like $@, qr/^Can't locate object method "memberNamd" via package "MOX::Zip" at \Q${\ __FILE__}\E line \d+\.$/,
        'a misspelt archive method';
    my $member = $zip->memberNamed('script/main.pl');
    eval { $member->fileNam };
    like $@, qr/^Can't locate object method "fileNam" via package "MOX::Zip::Member"/, 'a misspelt member method';
    ok $member->lastModTime, "Archive::Zip's own methods still answer";
};

done_testing;
