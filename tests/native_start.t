# The native start-up: a run whose private directory holds the archive's tree
# (the launcher writes it on a first run) is served by the host's lookups
# and compiles none of the runtime's modules where the payload's
# DynaLoader hooks itself (as packing makes it); modules, native libraries and archive lookups first
# needed in a later run are still served, and a damaged record is refused
# as in a full start-up.
use strict;
use warnings;
use Test::More;
use FindBin;
use lib "$FindBin::Bin/lib";
use TestKit qw(source_dir scratch_dir slurp spit run);
use MoxPayload qw(write_packed);
use PackedRun qw(mox_pack plain_run packed_runs same_as_plain);
use File::Path ();

use lib source_dir() . '/lib';
use MOX::Tool ();

my $runtime_loaded = 'print join(" ", grep { m{^MOX} } sort keys %INC), "\n";';

sub run_in {
    my ($dir, $exe, $args, %env) = @_;
    mkdir "$dir/tmp";
    return run([source_dir() . '/tools/no-perl-sandbox', $exe, @$args], cwd => $dir,
               env => { TMPDIR => "$dir/tmp", SANDBOX_BIND => $dir, PERL5LIB => undef, MOX_GLOBAL_CLEAN => undef,
                        MOX_GLOBAL_TEMP => undef, %env });
}

# A packed file of the runtime's records and an archive with this entry
# script and script/probe.pl.
sub packed_by_hand {
    my ($exe, $entry, $program) = @_;
    my $probe = 'print "$_\t$INC{$_}\n" for grep { !ref $INC{$_} } keys %INC;';
    my %boot = map { split /\t/ } split /\n/,
        run(['perl', '-I' . source_dir() . '/lib', map({ "-M$_" } MOX::Tool::runtime_modules()), '-e', $probe])->{out};
    write_packed($exe,
        records => [map { [$_, slurp($boot{$_})] } sort keys %boot],
        archive => { 'lib/' => '', 'script/' => '', MANIFEST => '<<placeholder>>', 'META.yml' => '<<placeholder>>',
                     'script/main.pl' => $entry, 'script/probe.pl' => $program });
}

# An entry script whose first line asks for it ("# mox-start: member
# NAME", as packing writes it and the screenshot tool's has it) is served,
# on the first run too, whatever its text; any other runs in the full
# start-up (MOX itself compiled), so does one whose marker names no member.
# A payload whose DynaLoader does not hook itself (put together by hand)
# compiles the dynamic loader's hook and what it needs.
subtest 'which entry scripts the native start-up serves' => sub {
    my $snapwick_entry = slurp(source_dir() . '/app/script/main.pl');
    $snapwick_entry =~ s{script/snapwick\.pl}{script/probe.pl}g;
    my $run = "MOX::_run_member(\$MOX::LibCache{ \$ENV{MOX_PROGNAME} }->memberNamed('script/probe.pl'), 1);\n";
    my $hooks = qr{\AMOX/Heavy\.pm MOX/Heavy/Libraries\.pm MOX/Program\.pm\n\z};
    my @cases = (
        ['packed by mox-pack', undef, qr{\A\n\z}],
        ["the screenshot tool's entry", $snapwick_entry, $hooks],
        ['an entry script of its own with the marker', "# mox-start: member script/probe.pl\n# Its own.\n$run", $hooks],
        ['an entry script of its own', "# Runs the probe.\n$run", qr{\bMOX\.pm\b}],
        ['a marker naming no member', "# mox-start: member script/none.pl\n$run", qr{\bMOX\.pm\b}],
        ['a marker not on the first line', "# Runs the probe.\n# mox-start: member script/probe.pl\n$run", qr{\bMOX\.pm\b}],
    );
    for my $case (@cases) {
        my ($what, $entry, $compiled) = @$case;
        my $dir = scratch_dir();
        spit("$dir/probe.pl", $runtime_loaded);
        if (defined $entry) { packed_by_hand("$dir/probe", $entry, $runtime_loaded) }
        else { is mox_pack("$dir/probe", [], "$dir/probe.pl")->{status}, 0, "$what: packed" }
        for my $run ('first', 'second') {
            my $r = run_in($dir, "$dir/probe", []);
            is $r->{status}, 0, "$what: the $run run's status";
            like $r->{out}, $compiled, "$what: what the $run run compiles" or diag $r->{err};
        }
    }
};

# Work a first run left undone: a record's module and a native library
# first loaded in a warm run are written then (the host loads the payload's
# libraries, and the archive's once they are written, without MOX::Heavy), a module no file carries
# fails as under plain perl, and a record's copy emptied is written again.
subtest 'a warm run loads what the first run did not' => sub {
    my $dir = scratch_dir();
    spit("$dir/late.pl", <<'EOF');
if (@ARGV) {
    require Carp;
    require Fcntl;
    print "carp ", (defined &Carp::croak ? 'yes' : 'no'), " from ", ($INC{'Carp.pm'} =~ m{^/loader/} ? 'its record' : $INC{'Carp.pm'}), "\n";
    print "fcntl ", Fcntl::O_WRONLY(), "\n";
    require POSIX;
    print "floor ", POSIX::floor(2.5), " with MOX ", ($INC{'MOX.pm'} ? 'compiled' : 'not compiled'),
        ", MOX::Heavy ", ($INC{'MOX/Heavy.pm'} ? 'compiled' : 'not compiled'), "\n";
    print eval { require No::Such::Module; 1 } ? "found\n" : $@ =~ /^Can't locate No\/Such\/Module\.pm in \@INC/ ? "missing\n" : $@;
}
print "done\n";
EOF
    is mox_pack("$dir/late", [], "$dir/late.pl")->{status}, 0, 'packed';
    my $plain = plain_run("$dir/late.pl", ['x']);
    like $plain->{out}, qr{\Acarp yes from \S+\nfcntl 1\nfloor 2 with MOX not compiled, MOX::Heavy not compiled\nmissing\ndone\n\z}, 'plain perl';
    is run_in($dir, "$dir/late", [])->{out}, "done\n", 'a first run without them';
    is run_in($dir, "$dir/late", [])->{out}, "done\n", 'a warm run without them';
    # The host's own library lies there too.
    my $copies = sub { grep { !m{/libmox-host\.so\z} } glob "$dir/tmp/mox-*/cache-*/*.so" };
    my @copies = $copies->();
    is scalar @copies, 0, 'no native library written yet';
    # POSIX's library is a member of the archive, not a record: its first
    # load writes it through MOX, later ones find the copy.
    my $r = run_in($dir, "$dir/late", ['x']);
    is $r->{out}, "carp yes from its record\nfcntl 1\nfloor 2 with MOX compiled, MOX::Heavy compiled\nmissing\ndone\n", 'a warm run loads them'
        or diag $r->{err};
    is $r->{status}, 0, 'with status 0';
    @copies = $copies->();
    is scalar @copies, 3, "Fcntl's and POSIX's libraries written when they were loaded (POSIX's under its own name too)";
    $r = run_in($dir, "$dir/late", ['x']);
    is $r->{out}, "carp yes from its record\nfcntl 1\nfloor 2 with MOX not compiled, MOX::Heavy not compiled\nmissing\ndone\n",
        "the archive's library found by the host later" or diag $r->{err};
    spit($_, '') for glob "$dir/tmp/mox-*/cache-*/*.pm";
    $r = run_in($dir, "$dir/late", ['x']);
    is $r->{out}, "carp yes from its record\nfcntl 1\nfloor 2 with MOX not compiled, MOX::Heavy not compiled\nmissing\ndone\n",
        'emptied copies are written again' or diag $r->{err};
};

# A launcher that finds the file's digest recorded writes no tree, and the
# first run's launcher may not have put its own in place yet (simultaneous
# first runs): the host writes what is missing itself.
subtest 'the archive\'s tree missing' => sub {
    my $dir = scratch_dir();
    spit("$dir/probe.pl", 'require Text::Wrap; ' . $runtime_loaded);
    is mox_pack("$dir/probe", [], "$dir/probe.pl")->{status}, 0, 'packed';
    is run_in($dir, "$dir/probe", [])->{status}, 0, 'a first run';
    my ($tree) = glob "$dir/tmp/mox-*/cache-*/inc";
    ok -f "$tree/lib/Text/Wrap.pm", 'the tree holds the module' or return;
    File::Path::rmtree($tree);
    my $r = run_in($dir, "$dir/probe", []);
    is $r->{out}, "\n", 'a run without the tree compiles no module of the runtime' or diag $r->{err};
    ok -f "$tree/lib/Text/Wrap.pm", 'and writes the tree again';
    is_deeply [glob("$dir/tmp/mox-*/cache-*/inc.*")], [], 'nothing of it left beside';
};

# A damaged record that only a later run loads: refused by the warm run as
# by a full start-up (clean mode), with nothing of it left.
subtest 'a damaged record first read in a warm run' => sub {
    my $dir = scratch_dir();
    spit("$dir/late.pl", "require Carp if \@ARGV;\nprint \"done\\n\";\n");
    is mox_pack("$dir/late", [], "$dir/late.pl")->{status}, 0, 'packed';
    my $bytes = slurp("$dir/late");
    my ($record) = grep { $_->{name} eq 'Carp.pm' } @{ MoxPayload::inspect("$dir/late")->{records} };
    ok $record, 'a record Carp.pm' or return;
    my $content = $record->{offset} + 8 + length("$record->{crc}/Carp.pm") + ($record->{deflated} ? 8 : 4);
    my $at = $content + int($record->{stored} / 2);
    substr($bytes, $at, 4) = ~substr($bytes, $at, 4);
    spit("$dir/late", $bytes, 0755);
    is run_in($dir, "$dir/late", [])->{out}, "done\n", 'a first run does not read it';
    my $warm = run_in($dir, "$dir/late", ['x']);
    my $clean = run_in($dir, "$dir/late", ['x'], MOX_GLOBAL_CLEAN => 1);
    like $warm->{err}, qr/\ADamaged record "\w+\/Carp\.pm" in \S+\/late\n/, 'the warm run refuses it';
    is $warm->{err} =~ s/\A.*?(Damaged)/$1/sr, $clean->{err} =~ s/\A.*?(Damaged)/$1/sr, 'as a full start-up does';
    is $warm->{status}, $clean->{status}, 'with its status';
    isnt $warm->{status}, 0, 'a failure';
    is_deeply [glob("$dir/tmp/mox-*/cache-*/*.partial")], [], 'no temporary file left';
};

# The program's text is read as perl reads a script file, a line at a time
# without a filter: compiling, its descriptor is a file, as under perl; line
# numbers, here-documents, POD and warnings as under perl.
subtest "the program's text read as its file" => sub {
    my $dir = scratch_dir();
    spit("$dir/text.pl", <<'EOF');
#!/usr/bin/perl
BEGIN { print -f "/proc/self/fd/3" ? "compiled from a file\n" : "compiled from something else\n" }
print "line ", __LINE__, " of ", __FILE__, "\n";
print <<"ONE", <<'TWO';
one @{[ __LINE__ ]}
ONE
two
TWO

=pod

text

=cut

warn "warned";
open my $h, '<', '/dev/null' or die;
print "descriptor ", fileno($h), "\n";
EOF
    is mox_pack("$dir/text", [], "$dir/text.pl")->{status}, 0, 'packed';
    my $plain = plain_run("$dir/text.pl", []);
    like $plain->{out}, qr/\Acompiled from a file\n/, 'plain perl reads a file';
    is_deeply [same_as_plain($plain, packed_runs("$dir/text", [], cwd => $dir))], [], 'cold, warm and clean runs as plain perl';
};

# Warm runs of programs whose names packing's marker carries as they are
# (quotes, a backslash): served, their __FILE__ their own name (a double
# quote shown as "?" in a name with a blank, as a line directive can hold
# it); a module
# served from its record names in %INC its entry of the module cache, as
# the bootstrap's hook names a record's.
subtest 'served programs and modules by name' => sub {
    my $probe = <<'EOF';
require Carp;
my ($token) = $INC{'Carp.pm'} =~ m{\A/loader/([^/]+)/Carp\.pm\z};
my $entry = $MOX::Heavy::ModuleCache{'Carp.pm'};
print "file ", (__FILE__ =~ m{([^/]*)\z})[0], "\n";
print "entry ", (defined $token && ref $entry && $token eq "$entry" ? 'named' : "not named ($INC{'Carp.pm'})"), "\n";
print "MOX ", ($INC{'MOX.pm'} ? 'compiled' : 'not compiled'), "\n";
EOF
    for my $name ('plain.pl', q{it's.pl}, q{say "hi".pl}, q{back\slash.pl}) {
        my $dir = scratch_dir();
        spit("$dir/$name", $probe);
        is mox_pack("$dir/probe", [], "$dir/$name")->{status}, 0, "$name: packed";
        for my $run ('first', 'warm') {
            my $r = run_in($dir, "$dir/probe", []);
            is $r->{out}, "file " . ($name =~ /\s/ ? $name =~ tr/"/?/r : $name) . "\nentry named\nMOX not compiled\n", "$name: the $run run" or diag $r->{err};
        }
    }
};

# MOX's interface is there for the program after either start-up, though
# the native one has not compiled MOX: read_file answers from the
# program's own archive, and an unknown routine of MOX dies as perl says.
subtest "MOX's interface after the native start-up" => sub {
    my $dir = scratch_dir();
    spit("$dir/reader.pl", <<'EOF');
print "MOX ", ($INC{'MOX.pm'} ? 'compiled' : 'not compiled'), "\n";
print "read ", (MOX::read_file('script/reader.pl') =~ /^print "MOX / ? 'itself' : 'nothing'), "\n";
eval { MOX::no_such_routine() };
print $@;
EOF
    is mox_pack("$dir/reader", [], "$dir/reader.pl")->{status}, 0, 'packed';
    for my $run (['first', {}, 'not compiled'], ['warm', {}, 'not compiled'], ['clean', { MOX_GLOBAL_CLEAN => 1 }, 'compiled']) {
        my ($name, $env, $mox) = @$run;
        my $r = run_in($dir, "$dir/reader", [], %$env);
        like $r->{out}, qr/\AMOX \Q$mox\E\nread itself\nUndefined subroutine &MOX::no_such_routine called at \S+ line 3\.\n\z/,
            "the $name run" or diag $r->{err};
    }
};

# The state of a start is one object (Internals::MOX::RUN) in the native
# start-up and the full one (an entry script without the marker, a clean
# run) alike: the runtime's names for the packed file and the private
# directory are its fields, which the host reads when the program starts;
# it names the run's mode as the settings decode it.
subtest 'one run object' => sub {
    my $probe = <<'EOF';
my $run = Internals::MOX::RUN();
print ref $run, " ", (\$MOX::mox_temp == \$run->{private_dir} && \$MOX::progname == \$run->{progname} ? 'bound' : 'apart'),
    " ", ($^X eq "$run->{private_dir}/bin/perl" ? 'interpreter offered' : "interpreter $^X"), " $run->{mode}\n";
EOF
    my $dir = scratch_dir();
    spit("$dir/run.pl", $probe);
    is mox_pack("$dir/run", [], "$dir/run.pl")->{status}, 0, 'packed';
    packed_by_hand("$dir/own", "MOX::_run_member(\$MOX::LibCache{ \$ENV{MOX_PROGNAME} }->memberNamed('script/probe.pl'), 1);\n", $probe);
    mkdir "$dir/mine";
    for my $case (['native', "$dir/run", {}, 'cache'], ['full', "$dir/own", {}, 'cache'],
                  ['clean', "$dir/run", { MOX_GLOBAL_CLEAN => 1 }, 'clean'], ['preset', "$dir/run", { MOX_GLOBAL_TEMP => "$dir/mine" }, 'preset']) {
        my ($what, $exe, $env, $mode) = @$case;
        run_in($dir, $exe, [], %$env);
        my $r = run_in($dir, $exe, [], %$env);
        is $r->{out}, "HASH bound interpreter offered $mode\n", "$what start" or diag $r->{err};
    }
};

done_testing;
