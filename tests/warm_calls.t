# The system calls of a warm start, traced with strace: the launcher asks
# for its own file's path once, opens each library the interpreter library
# needs from the machine once (only the real load opens it) and the
# interpreter library itself once (its needs are known), makes the private
# directory once, and walks no link check above a base directory that is
# its own resolved path. And the dynamic loader's work: the interpreter
# library's copy has its references to its own functions bound, so that
# none is looked up.
use strict;
use warnings;
use Test::More;
use Cwd qw(abs_path);
use FindBin;
use lib "$FindBin::Bin/lib";
use TestKit qw(scratch_dir spit run wait_until_settled cache_dir);
use PackedRun qw(mox_pack);

my $dir = scratch_dir();
mkdir "$dir/tmp";
spit("$dir/hello.pl", qq{print "hello\\n";\n});
my $packed = mox_pack("$dir/hello", [], "$dir/hello.pl");
is $packed->{status}, 0, 'packed' or diag $packed->{err};

my %env = (TMPDIR => "$dir/tmp", PERL5LIB => undef, MOX_GLOBAL_CLEAN => undef, MOX_GLOBAL_TEMP => undef);
is run(["$dir/hello"], env => \%env)->{out}, "hello\n", 'the first run';
wait_until_settled("$dir/hello");
is run(["$dir/hello"], env => \%env)->{out}, "hello\n", 'a warm run';

my $r = run(['strace', '-f', '-qq', '-o', "$dir/trace", '-e', 'trace=openat,open,readlink,newfstatat,lstat,stat,mkdir',
             "$dir/hello"], env => \%env);
is $r->{out}, "hello\n", 'the traced warm run' or diag $r->{err};
my @calls = do { open my $fh, '<', "$dir/trace" or die "$dir/trace: $!"; <$fh> };

# The launcher once, the interpreter once (for $^X).
my $self_asked = grep { m{readlink\("/proc/self/exe"} } @calls;
cmp_ok $self_asked, '<=', 2, "the running file's path is asked for once by the launcher ($self_asked in all)";

my $made = grep { m{mkdir\("[^"]*/cache-\w+"} } @calls;
is $made, 1, 'the private directory is made once';

my %opened;
for (@calls) { $opened{$1}++ if m{open(?:at)?\((?:AT_FDCWD, )?"([^"]*/(lib(?:m|crypt)\.so\.[0-9]+))"} && !m{= -1} }
my @machine = grep { !m{/cache-} } keys %opened;
ok scalar(@machine), 'the interpreter library loads machine libraries' or diag explain \%opened;
is $opened{$_}, 1, "$_ is opened once" for sort @machine;
my $interpreter_opened = grep { m{open(?:at)?\(.*/cache-\w+/libperl\.so[.\d]*"} && !m{= -1} } @calls;
is $interpreter_opened, 1, 'the interpreter library is opened once, by its load';
my $cache_reads = grep { m{open(?:at)?\(.*"/etc/ld\.so\.cache"} } @calls;
cmp_ok $cache_reads, '<=', 2, "the loader's cache is read at start and once for the libraries ($cache_reads)";

SKIP: {
    skip "the base directory $dir/tmp passes a link", 1 unless abs_path("$dir/tmp") eq "$dir/tmp";
    my @above = grep { my $p = $_; $p ne '' && "$dir/tmp" =~ m{^\Q$p\E/} } map { m{"([^"]*)"} ? $1 : '' }
        grep { /AT_SYMLINK_NOFOLLOW|lstat\(/ } @calls;
    is_deeply \@above, [], 'no directory above the base is checked for links';
}

# The dynamic loader names each symbol it looks up and where it found it.
$r = run(["$dir/hello"], env => { %env, LD_DEBUG => 'bindings' });
is $r->{out}, "hello\n", 'the warm run under the loader\'s report';
my %own;
while ($r->{err} =~ m{binding file (\S+/libperl\.so[.\d]*) \[0\] to (\S+) \[0\]: \S+ symbol `(\w+)'}g) {
    $own{$3} = 1 if $1 eq $2;
}
like $r->{err}, qr/binding file/, 'the loader reports its bindings';
my ($copy) = glob(cache_dir("$dir/tmp", "$dir/hello") . '/libperl.so*');
my %function = map { /^\S+ [TtWi] (\S+)/ ? ($1 => 1) : () } `nm -D --defined-only $copy`;
ok scalar(keys %function), "the copy's functions are listed";
my @functions = grep { $function{$_} } sort keys %own;
is_deeply \@functions, [], "no function of the interpreter library is looked up for its own references"
    or diag scalar(@functions) . " looked up, such as @functions[0 .. 4]";

done_testing;
