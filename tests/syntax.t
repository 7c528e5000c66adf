# Every Perl file of the project compiles (perl -c), the bootstrap's
# modules loaded on first call included, and the bootstrap keeps no code
# as text to compile later.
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

subtest 'the bootstrap compiles no text of its own' => sub {
    my @texts = map { slurp($_) } "$root/script/mox.pl", glob("$root/lib/MOX/Boot/*.pm");
    unlike $_, qr/<<\s*['"]?[A-Z_]+/, 'no here-document' for @texts;
    is_deeply [map { /\beval\s*("[^"]*"|'[^']*'|\$\w+)/g } @texts], ['"use $value; 1"'], 'no string eval but the -M option\'s';
    ok -f "$root/lib/MOX/Boot/$_.pm", "its $_ routines are a module, checked above" for qw(Writing Plain Tool);
};

done_testing;
