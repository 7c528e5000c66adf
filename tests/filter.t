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
    # Any "=" and a letter opens a block, as the interpreter has it.
    ["c1\n=head12 x\nc3\n", "${label}c1\n#line 4"],
    ["=encoding utf8\n\n=head1 NAME\nx\n=cut\nc6\n", "${label}\n#line 6\nc6\n#line 7"],
    ["c1\n=encoding utf8\nc3\n=cut\nc5\n", "${label}c1\n#line 5\nc5\n#line 6"],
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
# number, every other line adds one; and every line the interpreter takes for
# code must be kept. Blank lines carry no code.
sub kept_lines {
    my ($stripped) = @_;
    my ($n, %kept) = (1);
    for my $line (split /\n/, $stripped) {
        if ($line =~ /^#\s*line\s+(\d+)\s*(?:\s"[^"]*")?\s*\r?$/) { $n = $1; next }
        $kept{$n} = $line if $line =~ /\S/;
        $n++;
    }
    return \%kept;
}

# Line numbers of code lines: outside blocks that open at "=" and a letter
# and close at "=cut", up to __END__ or __DATA__.
# In list context also the blocks, each as the numbers of its lines.
sub code_lines {
    my ($text) = @_;
    my ($n, $in_pod, %code, @blocks) = (0, 0);
    for my $line (split /\n/, $text, -1) {
        $n++;
        last if !$in_pod && $line =~ /^__(?:END|DATA)__\r?$/;
        if ($in_pod) { push @{ $blocks[-1] }, $n if $line =~ /\S/; $in_pod = 0 if $line =~ /^=cut/; next }
        if ($line =~ /^=[A-Za-z]/) { $in_pod = $line !~ /^=cut/; push @blocks, [$n]; next }
        $code{$n} = $line if $line =~ /\S/;
    }
    return wantarray ? (\%code, \@blocks) : \%code;
}

sub filter_faults {
    my ($original, $stripped) = @_;
    my @orig = split /\n/, $original, -1;
    my $kept = kept_lines($stripped);
    my ($code, $blocks) = code_lines($original);
    my @moved = grep { !defined $orig[$_ - 1] || $orig[$_ - 1] ne $kept->{$_} } sort { $a <=> $b } keys %$kept;
    my @lost = grep { !exists $kept->{$_} } sort { $a <=> $b } keys %$code;
    # A block is kept whole (as data, or where the scan was unsure) or goes
    # whole: one cut in two leaves an opening without its closing line. (A
    # here-document may end at a line of its own that looks like one, as
    # CPAN::FirstTime's "<<'=back'": then what follows it may go.)
    my @split = map { $_->[0] } grep {
        my @in = grep { exists $kept->{$_} } @$_;
        my $before = join "\n", @orig[0 .. $_->[0] - 2];
        @in && @in < @$_ && $before !~ /<<\s*(["']?)\Q$orig[$in[-1] - 1]\E\1/;
    } @$blocks;
    return (@moved ? "moved @moved[0 .. ($#moved < 4 ? $#moved : 4)]" : ()),
           (@lost ? "lost @lost[0 .. ($#lost < 4 ? $#lost : 4)]" : ()),
           (@split ? "split the block at @split[0 .. ($#split < 4 ? $#split : 4)]" : ());
}

sub stripped_copy {
    my ($text) = @_;
    MOX::Filter::PodStrip->new->apply(\$text, 'F');
    $text =~ s/^__(?:DATA|END)__\r?\n.*\z//ms;
    return $text;
}

is_deeply [filter_faults($_, stripped_copy($_))], [], 'the property holds on ' . ($_ =~ s/\n/|/gr)
    for "c1\n=encoding utf8\n\n=head1 A\n\n=cut\n\nc8\n=over\n=item x\n=back\n=cut\nc13\n",
        "=encoding utf8\n\nc3\n=cut\nc5\n";

# Lines that look like documentation where the interpreter reads data or
# code: the stripped text, run as a file the way a module is (do FILE),
# prints what the original prints. Each case names the real blocks that
# must go.
my @data_cases = (
    ['heredoc', "my \$t = <<'TXT';\n=pod in a heredoc\n=cut\nTXT\nprint \$t, __LINE__, qq{\\n};\n"],
    ['indented heredoc', "my \$t = <<~EOT;\n    kept\n=head1 NAME\n  x\n=cut\nEOT\nprint \$t, __LINE__, qq{\\n};\n"],
    ['interpolating heredoc', "my \$v = 'v';\nprint <<\"X\";\n\$v\n=item \$v\n=cut\nX\nprint __LINE__, qq{\\n};\n"],
    ['bare heredoc', "print <<X . qq{after\\n};\n=over\n\n=back\nX\n"],
    ['heredocs on one line', "print <<A, <<'B', qq{\\n};\none\n=pod\nA\n=cut\ntwo\nB\nprint __LINE__, qq{\\n};\n"],
    ['heredoc after a shifted number', "my \$x = 1 <<2;\nprint <<E;\n=pod\nE\nprint \$x, qq{\\n};\n"],
    ['q{} over lines', "my \$t = q{a {nested}\n=head1 inside\n=cut\n};\nprint \$t, __LINE__, qq{\\n};\n"],
    ['substitution over lines', "(my \$t = 'x') =~ s{x}\n{\n=pod\n}x;\nprint \$t, qq{\\n};\n"],
    ['qw and a pattern', "my \@w = qw(a\n=cut\n); print 'x' =~ m,\n=pod\n,x ? 1 : 0, \"\@w\\n\";\n"],
    ['assignment continued', "my %h;\n\$h{x}\n=f(2);\nsub f { \$_[0] }\nprint \$h{x}, qq{\\n};\n"],
    ['real blocks', "=head1 TOP\n\n=cut\nsub f { 1 }\n\n=head2 AFTER_SUB\n\n=cut\n\nprint __LINE__, qq{\\n};\n"
        . "=pod AFTER_STATEMENT\n=cut\n1;\n__END__\nprint 'not code';\n=head1 AFTER_END\n", qw(TOP AFTER_SUB AFTER_STATEMENT AFTER_END)],
    ['data', "print <Probe::DATA>;\npackage Probe;\n__DATA__\n=head1 DATA\n=cut\n"],
    ['a block that opens a sub', "sub f {\n\n=pod\n\nINSIDE\n\n=cut\n\n    return 1 }\nprint f(), qq{\\n};\n", 'INSIDE'],
    ['a pattern after a block', "if (1) { }\n/x'/ and print 'no';\nprint qq{ok\\n};\n=pod\nLATER\n=cut\n", 'LATER'],
    ['a here-document ending at a command', "my \@p = split /\\n/, <<'=back';\n=over\n\n=item x\n=back\n\n=head1 AFTER\n=cut\n"
        . "print scalar(\@p), qq{\\n};\n", 'AFTER'],
);
subtest 'documentation-like lines the interpreter reads are kept' => sub {
    require File::Temp;
    my $dir = File::Temp::tempdir(CLEANUP => 1);
    for my $case (@data_cases) {
        my ($name, $text, @gone) = @$case;
        my $stripped = $text;
        MOX::Filter::PodStrip->new->apply(\$stripped, "$dir/F.pl");
        my @out = map {
            open my $fh, '>', "$dir/F.pl" or die; print $fh $_; close $fh;
            open my $run, '-|', $^X, '-e', 'do $ARGV[0]; print $@', "$dir/F.pl" or die;
            join '', <$run>;
        } $text, $stripped;
        is $out[1], $out[0], "$name: as the original" or diag $stripped;
        unlike $stripped, qr/\b$_\b/, "$name: the block $_ went" for @gone;
    }
};

# The interpreter's own library (its core directories, whatever else is
# installed on the machine).
subtest 'kept lines keep their numbers and no code is lost in the core library' => sub {
    require Config;
    require Cwd;
    my %seen;
    my @roots = grep { -d && !$seen{$_}++ } map { Cwd::realpath($Config::Config{$_}) } qw(privlibexp archlibexp);
    my %files;
    File::Find::find(sub { $files{$File::Find::name} = 1 if /\.p[ml]\z/ && -f }, @roots);
    my @bad;
    for my $file (sort keys %files) {
        open my $in, '<:raw', $file or next;
        my $text = do { local $/; <$in> };
        my @faults = filter_faults($text, stripped_copy($text));
        push @bad, "$file: @faults" if @faults;
    }
    cmp_ok scalar(keys %files), '>', 500, 'the library was found (' . scalar(keys %files) . ' files)';
    is_deeply \@bad, [], 'no line moved or lost, no block cut in two' or diag join "\n", @bad[0 .. ($#bad < 20 ? $#bad : 20)];
};

done_testing;
