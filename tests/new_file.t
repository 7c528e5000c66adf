# New files and trees of the private directory: the host writes them
# natively, MOX::NewFile in Perl where no host runs (and the tools' outputs,
# which MOX::NewFile writes under a host too). The same cases run
# both ways (a script run by the bare tool, and by plain perl), each on a
# small file system of its own, and must end the same: what the writer
# answers and what it leaves, for a second writer, a killed writer and a
# full disk too.
use strict;
use warnings;
use Test::More;
use FindBin;
use lib "$FindBin::Bin/lib", "$FindBin::Bin/../lib";
use TestKit qw(build_dir source_dir scratch_dir spit run);
use Archive::Zip qw(:ERROR_CODES :CONSTANTS);

my $dir = scratch_dir();

# The archives of the tree cases: a small one, and one whose member does
# not fit on the file system.
{
    my $zip = Archive::Zip->new;
    $zip->addString("package A; 1;\n", 'lib/A.pm');
    $zip->addString("package B; 1;\n", 'lib/deep/er/B.pm')->desiredCompressionMethod(COMPRESSION_DEFLATED);
    $zip->writeToFileNamed("$dir/tree.zip") == AZ_OK or die;
    $zip = Archive::Zip->new;
    $zip->addString("package A; 1;\n", 'lib/A.pm');
    $zip->addString(join('', map { chr int rand 256 } 1 .. 300_000), 'lib/Big.pm');
    $zip->writeToFileNamed("$dir/big.zip") == AZ_OK or die;
}

# A writer killed while it wrote: its number names no process now.
my $gone = fork // die "fork: $!";
exit 0 unless $gone;
waitpid $gone, 0;

# Each case runs in a directory of its own below the file system given:
# its name, then what it sets up and does. It prints the case's name, the
# writer's answer and what the directory holds.
spit("$dir/writer.pl", <<'EOF');
use strict;
use warnings;
require MOX;
require MOX::NewFile;
require MOX::Zip;
require MOX::Cache;
my ($top, $archives, $gone, $living) = @ARGV;
sub spit { my ($f, $t) = @_; open my $o, '>', $f or die "$f: $!"; print $o $t; close $o }
sub write_new { my ($path, $content, $mode, $remake) = @_; MOX::NewFile::write_new($path, $content, $mode, 'w', $remake) }
sub tree_once {
    my ($zip, $tree) = @_;
    MOX::Cache::extract_tree_once(MOX::Zip->read("$archives/$zip"), $tree);
    return -d $tree ? 'a tree' : 'no tree';
}
sub listing {
    my ($d, $rel) = @_;
    opendir my $h, $d or return ();
    my @out;
    for my $name (sort grep { !/\A\.\.?\z/ } readdir $h) {
        my $path = "$d/$name";
        my $show = (defined $rel ? "$rel/" : '') . $name;
        my $mode = sprintf '%04o', (lstat $path)[2] & 07777;
        if (-l $path) { push @out, "$show link " . readlink $path }
        elsif (-d _) { push @out, "$show dir $mode", listing($path, $show) }
        else { open my $i, '<', $path; local $/; my $t = <$i>; push @out, "$show $mode " . (length $t > 40 ? length($t) . ' bytes' : $t =~ s/\n/\\n/gr) }
    }
    return @out;
}
my @cases = (
    [new => sub { write_new("$_[0]/f", 'abc', 0755) }],
    [umask => sub { my $old = umask 027; my $r = write_new("$_[0]/f", 'abc'); umask $old; $r }],
    [replaces => sub {
        spit("$_[0]/f", 'old');
        open my $reader, '<', "$_[0]/f" or die;
        write_new("$_[0]/f", 'new', 0644);
        'a reader keeps ' . <$reader>;
    }],
    [directory_made_again => sub { my ($d) = @_; write_new("$d/gone/f", 'abc', 0600, sub { mkdir "$d/gone" }) }],
    [directory_gone => sub { write_new("$_[0]/gone/f", 'abc', 0600) }],
    [below_a_file => sub { spit("$_[0]/plain", 'x'); write_new("$_[0]/plain/f", 'abc', 0600) }],
    [a_directory_in_the_way => sub { mkdir "$_[0]/f"; spit("$_[0]/f/x", 'x'); write_new("$_[0]/f", 'abc', 0600) }],
    [planted_link => sub {
        spit("$_[0]/target", 'kept');
        symlink 'target', MOX::NewFile::partial_name("$_[0]/f");
        write_new("$_[0]/f", 'abc', 0600);
    }],
    [left_by_this_number => sub { spit(MOX::NewFile::partial_name("$_[0]/f"), 'half'); write_new("$_[0]/f", 'abc', 0600) }],
    [second_writer => sub { spit("$_[0]/f.$living.partial", 'theirs'); write_new("$_[0]/f", 'abc', 0600) }],
    [full_disk => sub { write_new("$_[0]/f", 'x' x 300_000, 0600) }],
    [output => sub { MOX::NewFile::write_output("$_[0]/out", 0755, sub { print { $_[0] } 'abc' }) =~ s{.*/}{}r }],
    [output_over_a_link => sub {
        spit("$_[0]/target", 'kept');
        symlink 'target', "$_[0]/out";
        MOX::NewFile::write_output("$_[0]/out", 0600, sub { print { $_[0] } 'abc' }) =~ s{.*/}{}r;
    }],
    [output_writer_fails => sub {
        spit("$_[0]/out", 'old');
        MOX::NewFile::write_output("$_[0]/out", 0755, sub { print { $_[0] } 'half'; die "stopped\n" });
    }],
    [output_full_disk => sub { MOX::NewFile::write_output("$_[0]/out", 0755, sub { print { $_[0] } 'x' x 300_000 }) }],
    [tree => sub { tree_once('tree.zip', "$_[0]/inc") }],
    [tree_second_writer => sub { mkdir "$_[0]/inc"; spit("$_[0]/inc/first", 'x'); tree_once('tree.zip', "$_[0]/inc") }],
    [tree_killed_writer => sub {
        mkdir "$_[0]/inc.$gone.partial";
        spit("$_[0]/inc.$gone.partial/half", 'x');
        tree_once('tree.zip', "$_[0]/inc");
    }],
    [tree_living_writer => sub { mkdir "$_[0]/inc.$living.partial"; tree_once('tree.zip', "$_[0]/inc") }],
    [tree_full_disk => sub { tree_once('big.zip', "$_[0]/inc") }],
);
for (@cases) {
    my ($name, $run) = @$_;
    my $d = "$top/$name";
    mkdir $d or die "$d: $!";
    my $answer = eval { $run->($d) };
    $answer = defined $answer ? $answer : $@;
    $answer =~ s/\Q$d\E/DIR/g;
    chomp $answer;
    print join("\t", $name, $answer, listing($d)), "\n";
    system 'rm', '-rf', $d;    # the full disk's room for the next case
}
EOF

# The answers of a run of the writer on a small file system of its own.
sub answers {
    my (@command) = @_;
    my $r = run(['bwrap', '--dev-bind', '/', '/', '--size', 256 * 1024, '--tmpfs', '/small', @command, "$dir/writer.pl",
                 '/small', $dir, $gone, $$]);
    is $r->{status}, 0, "$command[0] runs the cases" or diag $r->{err};
    return { map { my ($name, @rest) = split /\t/; ($name => \@rest) } split /\n/, $r->{out} };
}
my $host = answers(build_dir() . '/mox');
my $perl = answers('perl', '-I' . source_dir() . '/lib');

my $cannot = "w: cannot write DIR";
my $tree = ['inc dir 0700', 'inc/lib dir 0755', 'inc/lib/A.pm 0644 package A; 1;\\n', 'inc/lib/deep dir 0755',
            'inc/lib/deep/er dir 0755', 'inc/lib/deep/er/B.pm 0644 package B; 1;\\n'];
my @cases = (
    [new => 'DIR/f', ['f 0755 abc']],
    [umask => 'DIR/f', ['f 0640 abc']],
    [replaces => 'a reader keeps old', ['f 0644 new']],
    [directory_made_again => 'DIR/gone/f', ['gone dir 0755', 'gone/f 0600 abc']],
    [directory_gone => "$cannot/gone/f: No such file or directory", []],
    [below_a_file => "$cannot/plain/f: Not a directory", ['plain 0644 x']],
    [a_directory_in_the_way => "$cannot/f: Is a directory", ['f dir 0755', 'f/x 0644 x']],
    [planted_link => 'DIR/f', ['f 0600 abc', 'target 0644 kept']],
    [left_by_this_number => 'DIR/f', ['f 0600 abc']],
    [second_writer => 'DIR/f', ['f 0600 abc', "f.$$.partial 0644 theirs"]],
    [full_disk => "$cannot/f: No space left on device", []],
    [output => 'out', ['out 0755 abc']],
    [output_over_a_link => 'out', ['out 0600 abc', 'target 0644 kept']],
    [output_writer_fails => 'stopped', ['out 0644 old']],
    [output_full_disk => 'Cannot write DIR/out: No space left on device', []],
    [tree => 'a tree', $tree],
    [tree_second_writer => 'a tree', ['inc dir 0755', 'inc/first 0644 x']],
    [tree_killed_writer => 'a tree', $tree],
    [tree_living_writer => 'a tree', [@$tree, "inc.$$.partial dir 0755"]],
    [tree_full_disk => 'no tree', []],
);
for (@cases) {
    my ($name, $answer, $left) = @$_;
    is_deeply $host->{$name}, [$answer, @$left], "$name: the host's" or diag explain $host->{$name};
    is_deeply $perl->{$name}, $host->{$name}, "$name: the same in Perl";
}

done_testing;
