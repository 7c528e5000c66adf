# The packed snapwick run where no interpreter is installed: the packed
# capture program on a virtual display, a loopback FTP server.
use strict;
use warnings;
use Test::More;
use FindBin;
use lib "$FindBin::Bin/lib";
use TestKit qw(build_dir source_dir run scratch_dir slurp spit start_display start_ftp left_after_clean_run
               wait_until_settled);
use File::Find;
use Archive::Zip;

my $snapwick = build_dir() . '/snapwick';
my $sandbox  = source_dir() . '/tools/no-perl-sandbox';
my $display  = start_display('640x480');
system('xsetroot', '-display', $display, '-solid', '#c02020') == 0 or die;

sub packed {
    my ($dir, @args) = @_;
    my %env = (DISPLAY => $display, TMPDIR => "$dir/tmp", MOX_GLOBAL_CLEAN => undef, MOX_GLOBAL_TEMP => undef);
    my $extra = ref $args[-1] eq 'HASH' ? pop @args : {};
    mkdir "$dir/tmp";
    return run([$sandbox, $snapwick, @args], cwd => $dir, env => { %env, %$extra });
}

sub files_below {
    my ($dir) = @_;
    my %f;
    find(sub { $f{$File::Find::name} = (stat $_)[9] . ':' . (-s _ // 0) if -f $_ }, $dir) if -d $dir;
    return \%f;
}

my $dir = scratch_dir();
my $r = run([$sandbox, 'sh', '-c', 'perl -e 1'], cwd => $dir);
isnt $r->{status}, 0, 'the sandbox has no interpreter';

$r = packed($dir, '-help');
is $r->{status}, 1, '-help: status 1';
like $r->{out}, qr/^\nusage:\n        snapwick \[-options \.\.\.\] \n/, '-help: usage text';

my $ftp = start_ftp();
mkdir "$ftp->{home}/in";
mkdir "$dir/arch";
spit("$dir/snapwick.cfg", "ftphost: $ftp->{host}\nftpuser: $ftp->{user}\nftppassword: $ftp->{password}\n"
    . "ftpdirectory: in\narchivedir: arch\noutput: cap\nquality: 85\n");
$r = packed($dir);
is $r->{status}, 0, 'configured run' or diag $r->{err};
ok -f "$dir/arch/cap.jpg", 'archived';
is slurp("$ftp->{home}/in/cap.jpg"), slurp("$dir/arch/cap.jpg"), 'uploaded byte for byte';
my $info = run(['convert', "$dir/arch/cap.jpg", '-format', '%w %h %[fx:int(mean.r*255)]', 'info:'])->{out};
like $info, qr/^640 480 (19\d|2\d\d)$/, "a real capture of the red screen ($info)";

# A first run just after the build would leave recording the digest to the
# second one.
wait_until_settled($snapwick);
packed($dir, '-help');

my $before = files_below("$dir/tmp");
ok scalar(keys %$before), 'cache directory filled';
unlink "$dir/arch/cap.jpg";
$r = packed($dir);
is $r->{status}, 0, 'second run';
my $after = files_below("$dir/tmp");
my @changed = grep { !exists $before->{$_} || $before->{$_} ne $after->{$_} } keys %$after;
is_deeply \@changed, [], 'cache mode: the second run writes nothing, not even the library, the host or the capture program';

my $given = scratch_dir();
mkdir "$given/private", 0700;
$r = packed($given, { MOX_GLOBAL_TEMP => "$given/private", SANDBOX_BIND => $given });
is $r->{status}, 0, 'MOX_GLOBAL_TEMP: the carried capture program is found' or diag $r->{err};
ok -f "$given/screenshot.jpg", 'and captures';

my $clean = scratch_dir();
$r = packed($clean, '-iview', 'snapwick-capture', { MOX_GLOBAL_CLEAN => 1 });
is $r->{status}, 0, 'clean mode run';
ok -f "$clean/screenshot.jpg", 'clean mode captured';
is_deeply [left_after_clean_run("$clean/tmp/*")], [], 'clean mode leaves no directory behind';

# The same application packed with "clean: 1" in its META.yml.
my $clean_mox = "$clean/clean.mox";
my $zip = Archive::Zip->new(build_dir() . '/snapwick.mox');
$zip->removeMember('META.yml');
$zip->addString("mox:\n  clean: 1\n", 'META.yml');
$zip->writeToFileNamed($clean_mox) == Archive::Zip::AZ_OK() or die;
$r = run([build_dir() . '/mox', '-q', '-B', "-O$clean/snapwick", $clean_mox], env => { PERL5LIB => undef, TMPDIR => scratch_dir() });
is $r->{status}, 0, 'packed with clean: 1' or diag $r->{err};
$r = run([$sandbox, "$clean/snapwick", '-help'], cwd => $clean, env => { TMPDIR => "$clean/tmp" });
is $r->{status}, 1, 'the clean-mode file runs';
is_deeply [left_after_clean_run("$clean/tmp/*")], [], 'META.yml clean: 1 leaves no directory behind';

done_testing;
