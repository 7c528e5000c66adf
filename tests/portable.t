# Packed files made with the portable runtime (tools/build-portable.sh) run
# on an older Debian release (a bullseye root, glibc 2.31) as they run here;
# on a system older than what they need, the launcher says what that is.
use strict;
use warnings;
use Test::More;
use FindBin;
use lib "$FindBin::Bin/lib";
use TestKit qw(source_dir build_dir scratch_dir spit run);

my $portable = source_dir() . '/build-portable';
plan skip_all => "no portable runtime in $portable (tools/build-portable.sh builds it)"
    unless -x "$portable/mox" && -d "$portable/root";

my $dir = scratch_dir();
my $corpus = "$FindBin::Bin/corpus";

# A run of a packed file in the older root, the file's directory bound in,
# a fresh temporary directory as its base.
sub in_old_root {
    my ($exe, @args) = @_;
    run(['bwrap', '--ro-bind', "$portable/root", '/', '--dev', '/dev', '--proc', '/proc', '--tmpfs', '/tmp',
         '--ro-bind', $dir, '/tmp/packed', '--chdir', '/tmp', '--', "/tmp/packed/$exe", @args],
        env => { TMPDIR => undef, MOX_GLOBAL_TEMP => undef });
}

sub here { my ($exe, @args) = @_; run(["$dir/$exe", @args], env => { TMPDIR => scratch_dir() }) }

sub pack_portable {
    my ($name, @args) = @_;
    run([source_dir() . '/tools/mox-pack', '--portable', '-o', "$dir/$name", @args], env => { PERL5LIB => undef });
}

sub floor_of {
    my ($exe) = @_;
    (run([source_dir() . '/tools/mox-inspect', "$dir/$exe"])->{out} =~ /C library needed: glibc (\S+) or later/)[0];
}

is run(['bwrap', '--ro-bind', "$portable/root", '/', '--', 'ldd', '--version'])->{out} =~ /(\d+\.\d+)\s*$/m && $1, '2.31',
    'the root has the older C library';

spit("$dir/hello.pl", "print \"hello \@ARGV\\n\"; exit 3;\n");
spit("$dir/posix.pl", "use POSIX qw(floor strftime); use List::Util qw(sum max);\n"
    . "print floor(2.7), ' ', sum(1 .. 10), ' ', max(3, 9, 2), ' ', strftime('%Y', gmtime(0)), qq{\\n};\n");
# name, what to pack, arguments
my @cases = (
    ['hello', ["$dir/hello.pl"], ['world']],
    ['posix', ["$dir/posix.pl"], []],
    ['mojo_app', ["$corpus/mojo_app.pl"], ['get', '/']],
);
for my $case (@cases) {
    my ($name, $pack, $args) = @$case;
    subtest "$name: the same on the older release as here" => sub {
        my $packed = pack_portable($name, @$pack);
        is $packed->{status}, 0, 'packed' or return diag $packed->{err};
        my ($old, $new) = (in_old_root($name, @$args), here($name, @$args));
        is_deeply [@$old{qw(out err status)}], [@$new{qw(out err status)}], 'output, errors and status'
            or diag "there: '$old->{out}' '$old->{err}' $old->{status}";
    };
}
for my $name (qw(hello posix)) {
    my $floor = floor_of($name);
    ok $floor && $floor =~ /^2\.(\d+)$/ && $1 <= 17, "$name needs glibc $floor"
}

subtest "the screenshot tool's usage text" => sub {
    my $capture = build_dir() . '/app/snapwick-capture';
    my $app = source_dir() . '/app/script';
    my $r = run([source_dir() . '/tools/mox-archive', '--portable', '-o', "$dir/snapwick.mox", '-e', "$app/main.pl",
                 '-s', $capture, '-X', 'IO::Socket::SSL', "$app/snapwick.pl"], env => { PERL5LIB => undef });
    is $r->{status}, 0, 'archived' or return diag $r->{err};
    like $r->{err}, qr{snapwick-capture needs glibc [\d.]+, more than the interpreter library's}, 'the member that raises the floor is named';
    $r = run(["$portable/mox", '-q', '-B', "-O$dir/snapwick", "$dir/snapwick.mox"], env => { TMPDIR => scratch_dir(), MOX_GLOBAL_CLEAN => 1 });
    is $r->{status}, 0, 'packed' or return diag $r->{err};
    my ($old, $new) = (in_old_root('snapwick', '-help'), here('snapwick', '-help'));
    is $new->{status}, 1, 'the usage status here';
    is_deeply [@$old{qw(out err status)}], [@$new{qw(out err status)}], 'and the same there';
    like run([source_dir() . '/tools/mox-inspect', "$dir/snapwick"])->{out},
        qr{^member shlib/snapwick-capture: glibc [\d.]+ or later, more than the runtime's 2\.17 \(needed only where it is used\)$}m,
        'mox-inspect names the member that needs more than the runtime';
};

subtest 'a system older than the packed file needs: the launcher says so' => sub {
    my $shim = "$dir/old_libc.so";
    spit("$dir/old_libc.c", "const char *gnu_get_libc_version(void) { return \"2.16\"; }\n");
    is run(['cc', '-shared', '-fPIC', '-o', $shim, "$dir/old_libc.c"])->{status}, 0, 'a C library that says 2.16';
    my $r = run(["$dir/hello", 'x'], env => { LD_PRELOAD => $shim, TMPDIR => scratch_dir() });
    is $r->{err}, "$dir/hello: this program needs glibc " . floor_of('hello') . " or later; this system has 2.16\n", 'the message';
    is $r->{status}, 2, 'a failure status';
    is $r->{out}, '', 'nothing ran';
};

done_testing;
