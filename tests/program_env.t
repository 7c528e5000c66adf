# The program's environment as the host sets it before the program is
# compiled, against MOX::Program's copy of the same rules for a start
# without a host: which variables are the stages' own (they leave %ENV),
# the private directory leaving the search paths, and $^X naming the link
# bin/perl to the packed file. A packed program asks its host and the Perl
# copy, case by case of a table, in the same process.
use strict;
use warnings;
use Test::More;
use FindBin;
use lib "$FindBin::Bin/lib";
use TestKit qw(source_dir scratch_dir spit run);

my $dir = scratch_dir();
spit("$dir/ask.pl", <<'EOF');
require MOX::Program;
my %side = (host => \&Internals::MOX::PROGRAM_COMPILES);
my ($progname, $temp) = ($MOX::progname, $MOX::mox_temp);
# The names that leave %ENV, one mark a name: m (moved), e (left in %ENV).
my @names = split /\n/, $ENV{NAME_CASES};
for my $side (qw(host perl)) {
    $ENV{$_} = 'v' for @names;
    %MOX::Program::Protocol = ();
    $MOX::Program::protocol_kept = 0;
    $MOX::progname = 'relative';    # no link: only the variables
    $side eq 'host' ? Internals::MOX::PROGRAM_COMPILES() : MOX::Program::_keep_protocol_variables();
    print join("\t", 'names', $side, map { exists $MOX::Program::Protocol{$_} && !exists $ENV{$_} ? 'm' : 'e' } @names), "\n";
}
# The search paths: PATH | LD_LIBRARY_PATH | carries programs ("T": the
# private directory, "-": unset).
sub set { my ($name, $value) = @_; defined $value ? ($ENV{$name} = $value) : delete $ENV{$name} }
sub shown { my ($value) = @_; defined $value ? $value =~ s/\Q$MOX::mox_temp\E/T/gr : '-' }
for my $case (split /\n/, $ENV{SEARCH_CASES}) {
    for my $side (qw(host perl)) {
        my ($path, $lib, $carries) = map { $_ eq '-' ? undef : s/T/$temp/gr } split /\|/, $case, -1;
        set(PATH => $path);
        set(LD_LIBRARY_PATH => $lib);
        $MOX::Program::CarriesPrograms = $carries;
        $MOX::Program::protocol_kept = 0;
        $side eq 'host' ? Internals::MOX::PROGRAM_COMPILES() : MOX::Program::_keep_protocol_variables();
        print join("\t", 'search', $case, $side, shown($ENV{PATH}), shown($ENV{LD_LIBRARY_PATH})), "\n";
    }
}
# The link: what is at bin/perl beforehand | PATH. Each side in a private
# directory of its own.
my ($interpreter, $n) = ($^X, 0);
for my $case (split /\n/, $ENV{LINK_CASES}) {
    my ($before, $path) = split /\|/, $case, -1;
    for my $side (qw(host perl)) {
        my $private = "$ENV{WORK}/$side-" . $n++;
        mkdir $private or die "$private: $!";
        mkdir "$private/bin" if $before =~ /\A(?:same|moved)\z/;
        symlink $progname, "$private/bin/perl" if $before eq 'same';
        symlink '/elsewhere', "$private/bin/perl" if $before eq 'moved';
        do { open my $f, '>', "$private/bin" or die } if $before eq 'blocked';
        $MOX::mox_temp = $before eq 'no private directory' ? undef : $private;
        $MOX::progname = $before eq 'relative name' ? 'prog' : $progname;
        $MOX::Program::protocol_kept = 1;    # the variables were kept: the link only
        set(PATH => $path eq '-' ? undef : $path);
        $^X = $interpreter;
        $side eq 'host' ? Internals::MOX::PROGRAM_COMPILES() : MOX::Program::_offer_interpreter();
        my $link = readlink "$private/bin/perl";
        print join("\t", 'link', $case, $side, $^X eq $interpreter ? 'unchanged' : $^X =~ s/\Q$private\E/T/r,
                   defined $ENV{PATH} ? $ENV{PATH} =~ s/\Q$private\E/T/r : '-',
                   defined $link ? ($link eq $progname ? 'P' : $link) : '-'), "\n";
    }
}
($MOX::progname, $MOX::mox_temp) = ($progname, $temp);
EOF
my $r = run([source_dir() . '/tools/mox-pack', '-o', "$dir/ask", "$dir/ask.pl"]);
is $r->{status}, 0, 'packed' or diag $r->{err};

# Name => whether it is one of the stages' own variables.
my @names = (
    [MOX_TEMP => 1], [MOX_CLEAN => 1], [MOX_DEBUG => 1], [MOX_CACHE => 1], [MOX_PROGNAME => 1],
    [MOX_INITIALIZED => 1], [MOX_SPAWNED => 1], [MOX_ARGC => 1], [MOX_0 => 1], [MOX_RELEASE_FD => 1],
    [MOX_AS_PERL => 1], [MOX_ARGV_0 => 1], [MOX_ARGV_12 => 1], [MOX_SAVED_PERL5LIB => 1], [MOX_SAVED_A_1 => 1],
    [MOX_ARGV_ => 0], [MOX_ARGV_1x => 0], [MOX_ARGV => 0], [MOX_SAVED_ => 0], ['MOX_SAVED_A-B' => 0],
    [MOX_1 => 0], [MOX_TEMPX => 0], [MOX_GLOBAL_TEMP => 0], [MOX_VERBATIM => 0], [XMOX_TEMP => 0],
    [Mox_TEMP => 0], [MOX_ => 0],
);
# PATH | LD_LIBRARY_PATH | carries programs => PATH and LD_LIBRARY_PATH
# after (a caller without PATH: the system's default directories follow).
my @search = (
    ['/p|T|' => qr{\A/p\|-\z}],
    ['/p|T:/l|' => qr{\A/p\|/l\z}],
    ['/p|/l:T|' => qr{\A/p\|/l:T\z}],
    ['/p|T:/l|1' => qr{\A/p\|T:/l\z}],
    ['T|-|' => qr{\AT:/[^|]+\|-\z}],
    ['-|-|' => qr{\A-\|-\z}],
);
# What is at bin/perl | PATH => $^X, PATH and the link after.
my @link = (
    ['missing|/p' => 'T/bin/perl|/p:T/bin|P'],
    ['same|-' => 'T/bin/perl|T/bin|P'],
    ['moved|' => 'T/bin/perl|T/bin|P'],
    ['blocked|/p' => 'unchanged|/p|-'],
    ['relative name|/p' => 'unchanged|/p|-'],
    ['no private directory|/p' => 'unchanged|/p|-'],
);
mkdir "$dir/work" or die;
$r = run(["$dir/ask"], env => { TMPDIR => $dir, WORK => "$dir/work", NAME_CASES => join("\n", map { $_->[0] } @names),
                                SEARCH_CASES => join("\n", map { $_->[0] } @search),
                                LINK_CASES => join("\n", map { $_->[0] } @link) });
is $r->{status}, 0, 'the packed program asked its host and MOX::Program' or diag $r->{err};
my %answer;
for (split /\n/, $r->{out}) {
    my ($what, @values) = split /\t/, $_, -1;
    if ($what eq 'names') { $answer{names}{ $values[0] } = [@values[1 .. $#values]] }
    else { $answer{$what}{ $values[0] }{ $values[1] } = join '|', @values[2 .. $#values] }
}

is_deeply $answer{names}{perl}, $answer{names}{host}, 'the stages\' own variables: the host and MOX::Program alike';
is_deeply $answer{names}{host}, [map { $_->[1] ? 'm' : 'e' } @names],
    'those leave %ENV: ' . join(' ', map { $_->[0] } grep { $_->[1] } @names);

for (@search) {
    my ($case, $expected) = @$_;
    my $host = $answer{search}{$case}{host};
    is $answer{search}{$case}{perl}, $host, "the search paths, $case: the host and MOX::Program alike";
    like $host, $expected, "the search paths, $case";
}
for (@link) {
    my ($case, $expected) = @$_;
    is $answer{link}{$case}{perl}, $answer{link}{$case}{host}, "the link, $case: the host and MOX::Program alike";
    is $answer{link}{$case}{host}, $expected, "the link, $case";
}

done_testing;
