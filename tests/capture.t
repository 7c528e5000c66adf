# The X11 capture program on a virtual display.
use strict;
use warnings;
use Test::More;
use FindBin;
use lib "$FindBin::Bin/lib";
use TestKit qw(build_dir run scratch_dir start_display);

my $capture = build_dir() . '/app/snapwick-capture';
my $display = start_display('800x600');
my $dir = scratch_dir();

sub capture { run([$capture, @_], env => { DISPLAY => $display }) }

# Width, height and mean colour (0-255 per channel) of a JPEG file.
sub measure {
    my ($file) = @_;
    my $r = run(['convert', $file, '-format', '%w %h %[fx:int(mean.r*255)] %[fx:int(mean.g*255)] %[fx:int(mean.b*255)]', 'info:']);
    return split ' ', $r->{out};
}

subtest 'whole screen in a known colour' => sub {
    system('xsetroot', '-display', $display, '-solid', '#20c040') == 0 or die;
    for my $mode (0, 1) {
        my $r = capture("/jpgq=90", "/convert=$dir/screen$mode.jpg", "/capture=$mode");
        is $r->{status}, 0, "mode $mode: status";
        my ($w, $h, @rgb) = measure("$dir/screen$mode.jpg");
        is "$w x $h", '800 x 600', "mode $mode: screen size";
        ok abs($rgb[0] - 0x20) < 6 && abs($rgb[1] - 0xc0) < 6 && abs($rgb[2] - 0x40) < 6, "mode $mode: colour (@rgb)";
    }
};

subtest 'quality changes the size' => sub {
    system('xsetroot', '-display', $display, '-mod', '3', '5', '-fg', 'red', '-bg', 'navy') == 0 or die;
    capture('/capture=0', "/jpgq=$_", "/convert=$dir/q$_.jpg") for 20, 95;
    cmp_ok -s "$dir/q95.jpg", '>', 1.3 * -s "$dir/q20.jpg", 'higher quality, larger file';
};

subtest 'active window' => sub {
    system('xsetroot', '-display', $display, '-solid', '#000000');
    my $pid = fork // die;
    if (!$pid) {
        $ENV{DISPLAY} = $display;
        open STDERR, '>', '/dev/null';
        exec 'xmessage', '-geometry', '+40+50', '-bg', 'white', '-fg', 'white', 'a window to capture' or exit 1;
    }
    my $win;
    for (1 .. 100) {
        my $r = run(['xdotool', 'search', '--name', 'xmessage'], env => { DISPLAY => $display });
        ($win) = split /\n/, $r->{out};
        last if $win;
        select undef, undef, undef, 0.05;
    }
    ok $win, 'window mapped';
    run(['xdotool', 'windowfocus', '--sync', $win], env => { DISPLAY => $display });
    my $info = run(['xwininfo', '-id', $win], env => { DISPLAY => $display })->{out};
    my ($ww) = $info =~ /Width: (\d+)/;
    my ($wh) = $info =~ /Height: (\d+)/;
    my $r = capture('/capture=2', '/jpgq=90', "/convert=$dir/win.jpg");
    is $r->{status}, 0, 'status';
    my ($w, $h, @rgb) = measure("$dir/win.jpg");
    is "$w x $h", "$ww x $wh", 'window size';
    cmp_ok $rgb[0], '>', 200, 'window content, not the black screen';
    kill 'TERM', $pid;
    waitpid $pid, 0;
};

subtest 'errors' => sub {
    my @bad = ([], ['/capture=0', '/jpgq=70'], ['/capture=3', '/jpgq=70', "/convert=$dir/x.jpg"],
               ['/capture=0', '/jpgq=0', "/convert=$dir/x.jpg"], ['/capture=0', '/jpgq=7x', "/convert=$dir/x.jpg"],
               ['/capture=0', '/jpgq=70', '/convert='], ['-capture=0', '/jpgq=70', "/convert=$dir/x.jpg"]);
    for my $args (@bad) {
        my $r = capture(@$args);
        is $r->{status}, 2, "@$args: status 2";
        like $r->{err}, qr/^usage: snapwick-capture /, "@$args: usage line";
    }
    ok !-e "$dir/x.jpg", 'nothing written';

    my $r = run([$capture, '/capture=0', '/jpgq=70', "/convert=$dir/nodisplay.jpg"], env => { DISPLAY => ':9999' });
    isnt $r->{status}, 0, 'no display: non-zero';
    like $r->{err}, qr/cannot open display :9999/, 'no display: message';
    ok !-e "$dir/nodisplay.jpg", 'no display: no file';

    $r = capture('/capture=0', '/jpgq=70', "/convert=$dir/missing/x.jpg");
    isnt $r->{status}, 0, 'unwritable: non-zero';
    like $r->{err}, qr/cannot write \Q$dir\E\/missing\/x\.jpg: No such file or directory/, 'unwritable: message';

    mkdir "$dir/ro", 0555;
    $r = run(['setpriv', '--reuid=nobody', '--regid=nogroup', '--clear-groups', $capture,
              '/capture=0', '/jpgq=70', "/convert=$dir/ro/x.jpg"], env => { DISPLAY => $display });
    isnt $r->{status}, 0, 'read-only directory: non-zero';
    my @left = glob "$dir/ro/*";
    is scalar(@left), 0, 'read-only directory: nothing left behind';
};

done_testing;
