# The rules that the host implements natively and MOX::Payload and
# MOX::Cache implement in Perl for a bootstrap without a host: a packed
# program asks the host, this test asks the Perl fallbacks, and the answers
# must be the same (the payload's place, its records, CRC-32, inflate, the
# directory check).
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
EOF
my $r = run([source_dir() . '/tools/mox-pack', '-o', "$dir/ask", "$dir/ask.pl"]);
is $r->{status}, 0, 'packed' or diag $r->{err};
spit("$dir/stream", $deflated);
$r = run(["$dir/ask", "$dir/ask", "$dir/stream", @dirs], env => { TMPDIR => $dir });
is $r->{status}, 0, 'the packed program asked its host' or diag $r->{err};
my %host = map { my ($what, @values) = split /\t/, $_, -1; ($what => \@values) } split /\n/, $r->{out};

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

done_testing;
