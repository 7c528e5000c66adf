# Shared libraries carried with -l and loaded by DynaLoader from the private
# directory: libraries that need each other (in a cycle), and a library
# without section headers.
use strict;
use warnings;
use Test::More;
use FindBin;
use lib "$FindBin::Bin/lib";
use TestKit qw(source_dir scratch_dir slurp spit run cache_dir);
use File::Path qw(rmtree);
use PackedRun qw(mox_pack packed_runs);

my $dir = scratch_dir();

# lib<name>.so, needing the libraries named (built in $dir).
sub library {
    my ($name, @needs) = @_;
    spit("$dir/$name.c", "int $name(void) { return 1; }\n");
    my $r = run(['cc', '-shared', '-fPIC', '-o', "$dir/lib$name.so", "-Wl,-soname,lib$name.so", "$dir/$name.c",
                 "-L$dir", '-Wl,--no-as-needed', map({ "-l$_" } @needs)]);
    die $r->{err} if $r->{status};
}

# Each library of a cycle needs the next, the last the first, which is
# built twice: the others need it before it can need them.
sub cycle {
    my (@names) = @_;
    library($names[0]);
    library($names[$_], $names[($_ + 1) % @names]) for reverse 1 .. $#names;
    library($names[0], $names[1]);
}

# The section headers gone (offset, count and name index zero), as a
# stripping tool that keeps only what the dynamic loader reads leaves it.
sub strip_section_headers {
    my ($file) = @_;
    my $bytes = slurp($file);
    substr($bytes, 0x28, 8) = pack 'Q<', 0;    # e_shoff
    substr($bytes, 0x3c, 4) = pack 'v2', 0, 0;  # e_shnum, e_shstrndx
    spit($file, $bytes);
}

cycle(qw(two_a two_b));
cycle(qw(three_a three_b three_c));
cycle(qw(four_a four_b four_c four_d));
library('bare_needed');
library('bare', 'bare_needed');
strip_section_headers("$dir/libbare.so");
like run(['readelf', '-S', "$dir/libbare.so"])->{out}, qr/There are no sections/, 'libbare.so has no section headers';

spit("$dir/load.pl", <<'EOF');
require DynaLoader;
for my $library (@ARGV) {
    my $handle = DynaLoader::dl_load_file($library, 0);
    print "$library: ", ($handle ? 'loaded' : DynaLoader::dl_error()), "\n";
}
EOF
# Packed apart: the cycles make the host run as a program of its own,
# where the dynamic loader itself finds what a library needs.
my %packs = (
    cycles => [['two libraries that need each other', 'libtwo_a.so'],
               ['three libraries in a cycle',         'libthree_a.so'],
               ['four libraries in a cycle',          'libfour_a.so']],
    bare => [['a library without section headers, and its need', 'libbare.so']],
);
for my $pack (sort keys %packs) {
    my @cases = @{ $packs{$pack} };
    # The collector asks the dynamic loader what each library needs: it is
    # shown them.
    my $packed = do {
        local $ENV{LD_LIBRARY_PATH} = $dir;
        mox_pack("$dir/$pack", [map { ('-l', "$dir/$_->[1]") } @cases], "$dir/load.pl");
    };
    is $packed->{status}, 0, "$pack: packed" or diag $packed->{err};
    mkdir "$dir/$pack.d";
    my $runs = packed_runs("$dir/$pack", [map { $_->[1] } @cases], cwd => "$dir/$pack.d");
    for my $mode (qw(cold warm clean)) {
        my %said = map { /^(\S+): (.*)$/ ? ($1 => $2) : () } split /\n/, $runs->{$mode}{out};
        is $said{ $_->[1] }, 'loaded', "$pack, $mode run: $_->[0]" for @cases;
        is $runs->{$mode}{status}, 0, "$pack, $mode run ends well" or diag $runs->{$mode}{err};
    }
    # The cache removed, the file's digest still recorded: the launcher
    # writes none of the shared libraries, the host does.
    rmtree(cache_dir("$dir/$pack.d/base", "$dir/$pack"));
    for my $run (1, 2) {
        my $r = run([source_dir() . '/tools/no-perl-sandbox', "$dir/$pack", map { $_->[1] } @cases],
                    cwd => "$dir/$pack.d", env => { TMPDIR => "$dir/$pack.d/base", SANDBOX_BIND => $dir });
        is $r->{out}, join('', map { "$_->[1]: loaded\n" } @cases), "$pack, the cache removed, run $run" or diag $r->{err};
    }
}

done_testing;
