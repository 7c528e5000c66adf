# Where an ELF image ends and its soname: the Perl reader (MOX::Elf, which
# the packer's collector and mox-inspect use), the host's (the bootstrap's
# check of a damaged payload) and the build's (the name the launcher stores
# the interpreter library under) agree with readelf on real images.
use strict;
use warnings;
use Test::More;
use FindBin;
use lib "$FindBin::Bin/../lib", "$FindBin::Bin/lib";
use MOX::Elf;
use MOX::Collect::Shlib;
use TestKit qw(build_dir run scratch_dir slurp spit);
use Archive::Zip qw(:ERROR_CODES);

my $build = build_dir();
my $dir = scratch_dir();

# readelf's answers: (image end, soname or undef).
sub readelf_answers {
    my ($file) = @_;
    my $head = run(['readelf', '-h', $file])->{out};
    my ($at) = $head =~ /Start of section headers:\s+(\d+)/;
    my ($size) = $head =~ /Size of section headers:\s+(\d+)/;
    my ($count) = $head =~ /Number of section headers:\s+(\d+)/;
    my ($soname) = run(['readelf', '-d', $file])->{out} =~ /Library soname: \[([^\]]+)\]/;
    return ($at + $size * $count || undef, $soname);
}

# A native extension the packed application carries.
sub carried_extension {
    my $zip = Archive::Zip->new;
    $zip->read("$build/snapwick.mox") == AZ_OK or die "cannot read snapwick.mox\n";
    my ($member) = $zip->membersMatching(qr{^lib/auto/.*\.so\z}) or die "snapwick.mox carries no extension\n";
    my $path = "$dir/extension.so";
    spit($path, scalar $member->contents);
    return $path;
}

# The interpreter library with its section headers gone: the dynamic
# loader still loads it, and it still has its soname.
sub without_section_headers {
    my ($library) = @_;
    my $bytes = slurp($library);
    substr($bytes, 0x28, 8) = pack 'Q<', 0;
    substr($bytes, 0x3A, 6) = pack 'v3', 0, 0, 0;
    spit("$dir/libperl-without-sections.so", $bytes);
    return "$dir/libperl-without-sections.so";
}

my $libperl = MOX::Collect::Shlib::interpreter_library();
my @cases = (
    ['the interpreter library', $libperl],
    ['a carried native extension', carried_extension()],
    ['the host library', "$build/myldr/libmox-host.so"],
    ['the launcher of the tool', "$build/mox"],
    ['a packed application', "$build/snapwick"],
    ['the interpreter library without section headers', without_section_headers($libperl)],
    ['a file that is no image', "$build/snapwick.mox"],
);

# The host's answers, from a script the bare tool runs.
my $script = "$dir/image-ends.pl";
spit($script, 'for (@ARGV) { open my $f, "<", $_ or die; my $e = Internals::MOX::IMAGE_END(fileno $f);'
    . ' print defined $e ? $e : "none", "\n" }');
my $host = run(["$build/mox", $script, map { $_->[1] } @cases]);
is $host->{status}, 0, 'the host answers' or diag $host->{err};
my @host_ends = split /\n/, $host->{out};

for my $i (0 .. $#cases) {
    my ($what, $file) = @{ $cases[$i] };
    my $bytes = slurp($file);
    my ($end, $soname) = readelf_answers($file);
    is MOX::Elf::image_end($bytes), $end, "$what: the image end";
    is $host_ends[$i], defined $end ? $end : 'none', "$what: the host's image end";
    is MOX::Elf::soname($bytes), $soname, "$what: the soname";
}

subtest 'the collector names libraries by their soname' => sub {
    is MOX::Collect::Shlib::soname_of(without_section_headers($libperl)), (readelf_answers($libperl))[1],
        'without section headers';
    is MOX::Collect::Shlib::soname_of("$dir/extension.so"), 'extension.so', 'without a soname: the file name';
};

subtest 'the launcher stores the interpreter library under the same soname' => sub {
    my $inspect = run(["$FindBin::Bin/../tools/mox-inspect", "$build/mox"]);
    my ($stored) = $inspect->{out} =~ /^embedded: (\S+)/m;
    is $stored, MOX::Elf::soname(slurp($libperl)), 'the first embedded file';
};

subtest 'a packed file cut short is damaged: its image ends before its size' => sub {
    my $bytes = slurp("$build/mox");
    spit("$dir/cut", substr($bytes, 0, length($bytes) - 5), 0755);
    my $r = run(["$dir/cut"]);
    isnt $r->{status}, 0, 'it fails';
    like $r->{err}, qr/is damaged: its payload is incomplete/, 'naming the damage';
};

done_testing;
