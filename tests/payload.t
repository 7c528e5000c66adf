# The rules that the host implements natively and MOX::Payload and
# MOX::Cache implement in Perl for a bootstrap without a host: a packed
# program asks the host, this test asks the Perl fallbacks, and the answers
# must be the same (the payload's place, its records, CRC-32, inflate, the
# directory check, the packed file's path, the archive's tree, the kind of
# a record, the program's text).
use strict;
use warnings;
use Test::More;
use FindBin;
use lib "$FindBin::Bin/lib", "$FindBin::Bin/../lib";
use TestKit qw(source_dir scratch_dir spit slurp run);
use MOX::Payload;
use MOX::Cache;
use Compress::Raw::Zlib ();

my $dir = scratch_dir();
my @texts = ('', 'a', "line\n" x 1000, join('', map { chr } 0 .. 255));
my @dirs = ("$dir/own", "$dir/open", "$dir/link", "$dir/missing", "$dir/file");
mkdir "$dir/own", 0700;
mkdir "$dir/open", 0777;
chmod 0777, "$dir/open";
symlink "$dir/own", "$dir/link";
spit("$dir/file", "x");

# The program prints what the host answers, one value a line.
my $deflated = MOX::Payload::deflate($texts[2]);
spit("$dir/ask.pl", <<'EOF');
my ($file, $deflated, @dirs) = @ARGV;
open my $fh, '<', $file or die "$file: $!";
my ($from, $end) = Internals::MOX::PAYLOAD(fileno $fh);
print join("\t", 'payload', $from, $end), "\n";
print join("\t", 'records', map { defined ? $_ : 'undef' } Internals::MOX::RECORDS(fileno $fh, $from, $end)), "\n";
print join("\t", 'crc', map { Internals::MOX::CRC32($_) } '', 'a', "line\n" x 1000, join('', map { chr } 0 .. 255)), "\n";
open my $d, '<:raw', $deflated or die;
my $stream = do { local $/; <$d> };
print join("\t", 'inflate', length(Internals::MOX::INFLATE($stream, 5000) // ''),
                            defined(Internals::MOX::INFLATE(substr($stream, 0, 10), 5000)) ? 'inflated' : 'refused'), "\n";
print join("\t", 'unsafe', map { Internals::MOX::UNSAFE_DIR($_) // 'safe' } @dirs), "\n";
print join("\t", 'kind', map { Internals::MOX::RECORD_KIND($_) } split /\n/, $ENV{KIND_CASES}), "\n";
print join("\t", 'text', map {
    my ($name, $content) = map { pack 'H*', $_ } split /:/, $_, -1;
    unpack 'H*', Internals::MOX::HAND_OVER_TEXT({ name => $name, content => $content, switches => [] }) // 'undef';
} split /\n/, $ENV{TEXT_CASES}), "\n";
# The packed file's path for each case of the table (see below).
chdir $dirs[0] =~ s{/own\z}{}r or die;
for my $case (split /\n/, $ENV{PATH_CASES}) {
    my ($published, $zero, $temp, $path) = map { $_ eq '-' ? undef : $_ } split /\|/, $case, -1;
    local @ENV{qw(MOX_PROGNAME MOX_TEMP PATH)} = ($published, $temp, $path);
    defined $ENV{$_} or delete $ENV{$_} for qw(MOX_PROGNAME MOX_TEMP PATH);
    local $0 = $zero;
    print join("\t", 'path', $case, Internals::MOX::PROGRAM_PATH()), "\n";
}
# The archive's tree as the host writes it.
require MOX::Zip;
require MOX::Cache;
my $tree = MOX::Zip->read($ENV{TREE_ARCHIVE}) or die "$ENV{TREE_ARCHIVE}: $@\n";
MOX::Cache::extract_tree_once($tree, $ENV{TREE_DIR});
EOF
# The packed file's path: MOX_PROGNAME | $0 | MOX_TEMP | PATH ("-": unset).
mkdir "$dir/$_" for qw(bin bin2 tmp tmp/host);
spit("$dir/$_", '#') for qw(bin/prog tmp/host/prog data bin2/data);
chmod 0755, "$dir/bin/prog", "$dir/tmp/host/prog";
my @path_cases = (
    "$dir/bin/prog|x|-|",                      # published with a directory part
    "prog|x|-|$dir/bin2:$dir/bin/",            # published bare: the search list
    "-|data|-|$dir/bin",                       # $0 naming a file here
    "-|prog|-|::$dir/bin2:$dir/bin",           # $0 not here: the search list
    "-|prog|$dir/bin|$dir/bin",                # the private directory is skipped
    "-|$dir/tmp/host/prog|$dir/tmp|$dir/bin",  # the host's own copy
    "data|x|-|$dir/bin2",                      # found only not executable: kept
    "0|data|-|",                               # MOX_PROGNAME not on
);
# Record names: modules, the loader's files, native libraries and their
# data, shared libraries and programs below shlib/ (with a leading "/"
# too), and names that only look like those.
my @kind_cases = ('strict.pm', 'Foo/Bar.PM', 'auto/Foo/autosplit.ix', 'auto/Foo/f.al', 'lib/x.pl', 'Foo/README',
    'auto/Foo/Foo.so', 'auto/Foo/Foo.bs', 'Foo/data.txt', 'a.b/c', 'shlib/libz.so.1', '/shlib/snapwick-capture',
    'shlib/5.36.0/x86_64-linux/libx.so', 'shlib/', 'shlibx/libz.so.1', 'lib/shlib/libz.so.1', ('d/' x 5000) . 'long.so');
# Programs to hand over, by name and text: those the host writes the text
# of, and those it leaves to MOX::Program (switches, a data line, UTF-16
# text, a name a quoted line directive cannot hold).
my @text_cases = (['script/a.pl', "print 1;\n"], ['script/b.pl', "#!/usr/bin/perl\nprint 2;\n"],
    ['c.pl', "\xEF\xBB\xBFprint 3;"], ['d.pl', '#!perl'], ['e.pl', "#!/usr/bin/perl -w\nprint 5;\n"],
    ['f.pl', "print 6;\n__END__\ndata\n"], ['g.pl', "\xFF\xFEp\0"], ['script/say "hi".pl', "print 8;\n"]);
my @declined = (4 .. 7);
# An archive with names that must not be written, native members and
# directories.
{
    require Archive::Zip;
    my $zip = Archive::Zip->new;
    $zip->addDirectory('lib/');
    $zip->addString("package A; 1;\n", 'lib/A.pm');
    $zip->addString("x" x 5000, 'lib/deep/er/B.pm')->desiredCompressionMethod(Archive::Zip::COMPRESSION_DEFLATED());
    $zip->addString('evil', $_) for '../evil', 'lib/../../evil2', '/abs';
    $zip->addString("\x7fELF", $_) for 'lib/auto/X/X.so', 'shlib/libx.so.1';
    $zip->addString("data\n", 'script/main.pl');
    $zip->writeToFileNamed("$dir/tree.zip") == 0 or die;
}
my $r = run([source_dir() . '/tools/mox-pack', '-o', "$dir/ask", "$dir/ask.pl"]);
is $r->{status}, 0, 'packed' or diag $r->{err};
spit("$dir/stream", $deflated);
$r = run(["$dir/ask", "$dir/ask", "$dir/stream", @dirs], env => { TMPDIR => $dir, PATH_CASES => join("\n", @path_cases), KIND_CASES => join("\n", @kind_cases),
    TEXT_CASES => join("\n", map { join ':', map { unpack 'H*', $_ } @$_ } @text_cases),
                                                                   TREE_ARCHIVE => "$dir/tree.zip", TREE_DIR => "$dir/tree-host" });
is $r->{status}, 0, 'the packed program asked its host' or diag $r->{err};
my (%host, %host_path);
for (split /\n/, $r->{out}) {
    my ($what, @values) = split /\t/, $_, -1;
    if ($what eq 'path') { $host_path{ $values[0] } = $values[1] } else { $host{$what} = \@values }
}

my $bytes = slurp("$dir/ask");
my @payload = MOX::Payload::locate(substr($bytes, -$MOX::Payload::TRAILER_SIZE), length $bytes);
is_deeply $host{payload}, \@payload, "the payload's place";
my @records = map { defined ? $_ : 'undef' }
    MOX::Payload::records(sub { substr($bytes, $_[0], $_[1]) }, @payload);
is_deeply $host{records}, \@records, 'the records, field by field';
ok @records > 6 * 20, 'of a packed file with many records';
is_deeply $host{crc}, [map { sprintf '%08x', Compress::Raw::Zlib::crc32($_) } @texts], 'CRC-32';
is_deeply $host{crc}, [map { MOX::Payload::crc32($_) } @texts], 'CRC-32, as MOX::Payload gives it';
is_deeply $host{inflate}, [length(MOX::Payload::inflate($deflated, 5000) // ''),
                           defined MOX::Payload::inflate(substr($deflated, 0, 10), 5000) ? 'inflated' : 'refused'],
    'inflate, and a cut stream refused: ' . join(', ', @{ $host{inflate} });
my @reasons = map { my $d = $_; eval { MOX::Cache::private_dir($d); 'safe' } // ($@ =~ /\ARefusing to use \Q$d\E: (.*)\n\z/)[0] }
    @dirs;
$reasons[3] = $host{unsafe}[3] if -d $dirs[3];    # private_dir made the missing one
is_deeply $host{unsafe}, \@reasons, 'the directory check: ' . join(', ', @{ $host{unsafe} });
is_deeply $host{kind}, [map { MOX::Payload::record_kind($_) } @kind_cases], "a record's kind: " . join(', ', @{ $host{kind} });
is_deeply [@{ $host{kind} }[0, 6, 10, 11]], [qw(module native shlib shlib)], 'the kinds of a module, a native library, a shared library, a program';
# The program's text after its first line, which calls the program's start
# (the host's, or MOX::Program's that hand over to it).
{
    require MOX::Program;
    my @host_texts = map { pack 'H*', $_ } @{ $host{text} };
    is_deeply [grep { $host_texts[$_] eq 'undef' } 0 .. $#text_cases], \@declined, 'the programs whose text MOX::Program writes';
    for my $i (grep { $host_texts[$_] ne 'undef' } 0 .. $#text_cases) {
        my ($name, $content) = @{ $text_cases[$i] };
        my $perl = MOX::hand_over_text({ name => $name, content => $content, switches => [], path => 'x' });
        is $host_texts[$i] =~ s/\A[^\n]*\n//r, $perl =~ s/\A[^\n]*\n//r, "the program's text: $name";
    }
}

# The archive's tree as MOX::Cache writes it without a host: the same files,
# contents and modes.
require MOX;
require MOX::Zip;
MOX::Cache::extract_tree_once(MOX::Zip->read("$dir/tree.zip"), "$dir/tree-perl");
sub tree_of {
    my ($top) = @_;
    my @found;
    File::Find::find({ no_chdir => 1, wanted => sub {
        my $rel = substr($_, length $top) || '.';
        push @found, join ' ', $rel, sprintf('%04o', (lstat)[2] & 07777), -l ? 'link' : -d _ ? 'dir' : slurp($_);
    } }, $top);
    return [sort @found];
}
require File::Find;
my $perl_tree = tree_of("$dir/tree-perl");
is_deeply tree_of("$dir/tree-host"), $perl_tree, "the archive's tree: " . join(', ', map { (split / /)[0] } @$perl_tree);
ok !-e "$dir/evil" && !-e "$dir/evil2" && !-e '/abs', 'no name leaves the tree';

chdir $dir or die;
for my $case (@path_cases) {
    my ($published, $zero, $temp, $path) = map { $_ eq '-' ? undef : $_ } split /\|/, $case, -1;
    local @ENV{qw(MOX_PROGNAME MOX_TEMP PATH)} = ($published, $temp, $path);
    defined $ENV{$_} or delete $ENV{$_} for qw(MOX_PROGNAME MOX_TEMP PATH);
    local $0 = $zero;
    is $host_path{$case}, MOX::packed_file_path(), "the packed file's path: $case";
}
like $host_path{ $path_cases[1] }, qr{/bin/prog\z}, 'a bare published name is found on the search list';
is $host_path{ $path_cases[5] }, "$dir/bin/prog", "the host's own copy stands for its last component";

done_testing;
