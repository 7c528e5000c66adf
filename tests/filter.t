# The documentation-stripping filter: each example text and its exact result.
use strict;
use warnings;
use Test::More;
use FindBin;
use lib "$FindBin::Bin/../lib";
use MOX::Filter;
use MOX::Filter::PodStrip;
use File::Find ();

my $label = qq{#line 1 "F"\n};
my @cases = (
    ["c1\nc2\n", "${label}c1\nc2\n#line 3"],
    ["c1\nc2\n=head1 X\ntext\n=cut\nc6\n", "${label}c1\nc2\n#line 6\nc6\n#line 7"],
    ["=pod\nabc\n=cut\nc4\n", "${label}\n#line 4\nc4\n#line 5"],
    ["#!perl -w\nc2\n", qq{#!perl -w\n#line 2 "F"\nc2\n#line 3}],
    ["c1\n=pod\na\n=cut\n=pod\nb\n=cut\nc9\n", "${label}c1\n#line 5\n#line 8\nc9\n#line 9"],
    ["c1\nc2\n__DATA__\nd1\n", "${label}c1\nc2\n#line 3\n__DATA__\nd1\n"],
    ["c1\r\n=pod\r\na\r\n=cut\r\nc5\r\n", "${label}c1\r\n#line 5\r\nc5\r\n#line 6"],
    ["c1\nc2", "${label}c1\nc2"],
    ["c1\n=pod\nx\n", "${label}c1\n#line 4"],
    ["c1\n\n", "${label}c1\n#line 3\n"],
    ["c1\n=pod\na\n=cut # note\nc5\n", "${label}c1\n#line 4# note\nc5\n#line 6"],
    ["c1\n=pod\na\n=cut\n=cut\nc6\n", "${label}c1\n#line 5\n#line 6\nc6\n#line 7"],
    ["c1\n=head12 x\nc3\n", "${label}c1\n=head12 x\nc3\n#line 4"],
);
for my $case (@cases) {
    my ($in, $want) = @$case;
    my $text = $in;
    MOX::Filter::PodStrip->new->apply(\$text, 'F');
    (my $name = $in) =~ s/\n/|/g;
    is $text, $want, $name;
}

my $empty = '';
is ${ MOX::Filter->new('PodStrip')->apply(\$empty) }, qq{#line 1 "-e"\n}, 'empty text by reference';
use File::Temp qw(tempfile);
my (undef, $file) = tempfile(UNLINK => 1);
is ${ MOX::Filter->new('PodStrip')->apply($file) }, '', 'empty file by path';

# Every line the filter keeps must be reported at its original line number,
# counted the way the interpreter counts: a directive sets the next line's
# number, every other line adds one. Blank lines carry no code.
sub misplaced_lines {
    my ($original, $stripped) = @_;
    my @orig = split /\n/, $original, -1;
    my ($n, @wrong) = (1);
    for my $line (split /\n/, $stripped) {
        if ($line =~ /^#\s*line\s+(\d+)\s*(?:\s"[^"]*")?\s*\r?$/) { $n = $1; next }
        push @wrong, $n unless $line !~ /\S/ || defined $orig[$n - 1] && $orig[$n - 1] eq $line;
        $n++;
    }
    return @wrong;
}

subtest 'kept lines keep their numbers in every module of the interpreter library' => sub {
    require Cwd;
    my %seen;
    my @roots = grep { !$seen{$_}++ } map { Cwd::realpath($_) } grep { !ref && m{^/usr/} && -d } @INC;
    my %files;
    File::Find::find(sub { $files{$File::Find::name} = 1 if /\.p[ml]\z/ && -f }, @roots);
    my @bad;
    for my $file (sort keys %files) {
        open my $in, '<:raw', $file or next;
        my $text = do { local $/; <$in> };
        my $stripped = $text;
        MOX::Filter::PodStrip->new->apply(\$stripped, 'F');
        $stripped =~ s/^__(?:DATA|END)__\r?\n.*\z//ms;
        my @wrong = misplaced_lines($text, $stripped);
        push @bad, "$file: lines @wrong[0 .. ($#wrong < 4 ? $#wrong : 4)]" if @wrong;
    }
    cmp_ok scalar(keys %files), '>', 1000, 'the library was found (' . scalar(keys %files) . ' files)';
    is_deeply \@bad, [], 'no line moved' or diag join "\n", @bad[0 .. ($#bad < 20 ? $#bad : 20)];
};

done_testing;
