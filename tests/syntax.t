# Every Perl file of the project compiles (perl -c), the bootstrap's
# routines compiled on first call included.
use strict;
use warnings;
use Test::More;
use FindBin;
use lib "$FindBin::Bin/lib";
use TestKit qw(source_dir scratch_dir spit slurp run);
use File::Find;

my $root = source_dir();
my @files;
find({ no_chdir => 1, wanted => sub {
    return if m{/(?:build[^/]*|\.git|corpus)(?:/|\z)};
    push @files, $_ if -f && (/\.(?:pm|pl)\z/ || (m{/tools/[^/]+\z} && slurp($_) =~ /\A#![^\n]*perl/));
} }, map { "$root/$_" } qw(lib script app tools));
ok @files > 20, 'the files found';
for my $file (sort @files) {
    my $r = run(['perl', "-I$root/lib", '-c', $file]);
    is $r->{status}, 0, substr($file, length($root) + 1) . ' compiles' or diag $r->{err};
}

subtest "a fault in the bootstrap's routines compiled on first call fails its syntax check" => sub {
    my $bad = scratch_dir() . '/mox.pl';
    (my $text = slurp("$root/script/mox.pl")) =~ s/^sub read_options \{/sub read_options { my \$x = ;/m or die;
    spit($bad, $text);
    my $r = run(['perl', '-c', $bad]);
    isnt $r->{status}, 0, 'perl -c fails';
    like $r->{err}, qr/syntax error at \Q$bad\E line \d+/, 'naming the file and line';
};

done_testing;
