# The private directory's rules where the launcher and MOX (without a
# launcher) both hold them: which base directories are safe, and a packed
# file that cannot be read; and remaking the directory while a program
# runs, private and checked.
use strict;
use warnings;
use Test::More;
use FindBin;
use lib "$FindBin::Bin/lib", "$FindBin::Bin/../lib";
use TestKit qw(source_dir scratch_dir spit run);
use MOX::Program;
use MOX::Cache;

my $dir = scratch_dir();
my $nobody = getpwnam 'nobody';
spit("$dir/ask.pl", "print qq{ran\\n};\n");
my $r = run([source_dir() . '/tools/mox-pack', '-o', "$dir/ask", "$dir/ask.pl"]);
is $r->{status}, 0, 'packed' or diag $r->{err};

subtest 'a base directory is used or skipped alike' => sub {
    mkdir "$dir/$_" for qw(own open sticky theirs own/sub);
    chmod 0777, "$dir/open";
    chmod 01777, "$dir/sticky";
    chown $nobody, -1, "$dir/theirs";
    symlink "$dir/own", "$dir/ours";
    symlink "$dir/own", "$dir/foreign";
    system('chown', '-h', 'nobody', "$dir/foreign") == 0 or die;
    # Relative ones from $dir.
    my @bases = ('own', './own', 'own/', '.', 'own/sub/..', 'open', 'sticky', 'theirs', 'ours', 'ours/sub',
                 'foreign', 'foreign/', 'foreign/sub', "$dir/foreign/sub", "$dir/ours/sub");
    for my $base (@bases) {
        my $r = run(["$dir/ask"], cwd => $dir, env => { TMPDIR => $base, TEMP => undef, TMP => undef, MOX_GLOBAL_DEBUG => 1 });
        my $launcher = $r->{err} =~ /^skipping base directory \Q$base\E: /m ? 'skipped'
            : ($r->{err} =~ /^using base directory (.*)$/m)[0] // "none: $r->{err}";
        chdir $dir or die;
        my $perl = MOX::Cache::safe_base($base) // 'skipped';
        chdir '/';
        is $launcher, $perl, "$base: $perl";
    }
};

subtest 'a packed file that cannot be read is refused alike' => sub {
    my $base = "$dir/base";
    mkdir $base;
    chmod 01777, $base;
    system('cp', "$dir/ask", "$dir/unreadable") == 0 or die;
    chmod 0711, "$dir/unreadable";
    my @as_nobody = ('setpriv', '--reuid=nobody', '--regid=nogroup', '--clear-groups');
    my $expected = "cannot read $dir/unreadable: Permission denied; a packed executable must be readable by the user who runs it";
    my $r = run([@as_nobody, "$dir/unreadable"], env => { TMPDIR => $base, HOME => '/' });
    is $r->{status}, 2, 'the launcher refuses to start';
    like $r->{err}, qr/\Q$expected\E/, 'saying why';
    $r = run([@as_nobody, $^X, '-I' . source_dir() . '/lib', '-MMOX::Program', '-MMOX::Cache', '-e',
              'MOX::Cache::choose_private_dir($ARGV[0]); print $ENV{MOX_TEMP}', "$dir/unreadable"],
             env => { TMPDIR => $base, HOME => '/', MOX_CLEAN => undef, MOX_TEMP => undef });
    is $r->{out}, '', 'MOX names no directory';
    is $r->{err}, "$expected\n", 'and says the same';
};

# A native library of an archive is written into the private directory;
# where that has gone, it is made again as it was made.
subtest 'the private directory made again: private and checked' => sub {
    require Archive::Zip;
    my $zip = Archive::Zip->new;
    $zip->addString("\x7fELF library", 'lib/auto/X/X.so');
    $zip->writeToFileNamed("$dir/lib.zip") == 0 or die;
    require MOX;
    require MOX::Zip;
    require MOX::Heavy;
    MOX::Heavy::load_libraries();
    my ($member) = MOX::Zip->read("$dir/lib.zip")->members;
    my $user_dir = "$dir/mox-user";
    my $temp = "$user_dir/cache-1";
    local $ENV{MOX_TEMP} = $temp;
    delete local $ENV{MOX_CLEAN};
    my $extract = sub { eval { MOX::Heavy::Libraries::_dl_extract($member, 'auto/X/X.so') } // "died: $@" };

    mkdir $user_dir, 0700;
    like $extract->(), qr{\A\Q$temp\E/[0-9a-f]{8}\.so\z}, 'a missing directory is made again';
    is sprintf('%o', (stat $temp)[2] & 07777), '700', 'with the private mode';

    system('rm', '-rf', $temp);
    spit($temp, 'a file');
    is $extract->(), "died: Refusing to use $temp: it is not a directory\n", 'a file in its place is refused';
    ok -f $temp, 'and left alone';

    unlink $temp;
    rename $user_dir, "$dir/elsewhere" or die;
    chmod 0777, "$dir/elsewhere";
    symlink "$dir/elsewhere", $user_dir or die;
    is $extract->(), "died: Refusing to use $user_dir: it is a symbolic link\n",
        'a per-user directory replaced by a link is refused';
    ok !-e "$dir/elsewhere/cache-1", 'nothing made through it';
};

done_testing;
