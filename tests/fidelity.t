# Probes of what a program sees: each a few lines, run by plain perl and
# packed (cold, warm and clean), with the same output, errors and status.
# Where the packed result differs on purpose, the probe says so.
use strict;
use warnings;
use Test::More;
use FindBin;
use lib "$FindBin::Bin/lib";
use TestKit qw(scratch_dir spit slurp run source_dir);
use PackedRun qw(mox_pack plain_run packed_runs same_as_plain in_parallel);

my $dir = scratch_dir();
mkdir "$dir/lib";
mkdir "$dir/lib/Probe";
spit("$dir/lib/Probe/Data.pm", "package Probe::Data;\nsub lines { local \$/; scalar <DATA> }\n1;\n__DATA__\nmodule data\n");
spit("$dir/lib/Probe/Choice.pm", "package Probe::Choice;\nsub which { 'lib' }\n1;\n");
# A module that sets %INC for its callers, naming its own file.
spit("$dir/lib/Probe/Reg.pm", "package Probe::Reg;\nsub import { my \$c = caller; (my \$f = \"\$c.pm\") =~ s{::}{/}g;"
     . " \$INC{\$f} = __FILE__ }\n1;\n");
spit("$dir/lib/Probe/Thing.pm", "package Probe::Thing;\nuse Probe::Reg;\nsub hello { 'hello from Thing' }\n1;\n");
spit("$dir/top_choice.pm", "package Probe::Choice;\nsub which { 'top of the archive' }\n1;\n");
my $uselib = "use FindBin; use lib \"\$FindBin::Bin/lib\";";

my $pod = "\n__END__\n\n=head1 NAME\n\nprobe - documented\n\n=head1 SYNOPSIS\n\nprobe [n]\n\n"
        . "=head1 OPTIONS\n\n=over\n\n=item B<-x>\n\nAn option.\n\n=back\n\n=head1 DESCRIPTION\n\nSays who it is.\n\n=cut\n";

# A text as UTF-16 (little-endian or not) after its byte-order mark.
sub utf16 {
    my ($little, $text) = @_;
    utf8::decode($text);
    return ($little ? "\xFF\xFE" : "\xFE\xFF") . pack($little ? 'v*' : 'n*', map { ord } split //, $text);
}

# name, script, pack options, arguments, {stdin, env}
my @probes = (
    ['phase', q{
        END { print "END sees \$? = $?\n" }
        print "phase ${^GLOBAL_PHASE}, \$^S ", $^S, "\n";
        local $SIG{__DIE__} = sub { print "handler: \$^S $^S: $_[0]" };
        eval { die "inside eval\n" };
        die "at top level\n";
    }],
    ['exit_status', q{ $! = 7; die "with errno\n" }],
    ['end_data', "print <DATA>;\n__END__\nline one\nline two\n"],
    ['data_in_package', "package Other;\nprint <Other::DATA>;\n__DATA__\nother data\n"],
    # A program whose text ends in a package of its own, with warnings on:
    # no DATA handle is named that the program does not make.
    ['ends_in_package', "package Probe::Tail;\nprint qq{tail\\n};\n"],
    ['end_in_package', "package Probe::Tail;\nprint <main::DATA>;\n__END__\nthe data\n"],
    ['end_in_heredoc', "print <<END;\ntemplate\n__END__\nEND\nprint <DATA>;\n__END__\nthe data\n"],
    ['module_data', "$uselib use Probe::Data; print Probe::Data::lines();"],
    ['pod_usage_0', "use Pod::Usage; pod2usage(-verbose => 0, -exitval => 'NOEXIT'); print qq{after\n};$pod"],
    ['pod_usage_1', "use Pod::Usage; pod2usage(-verbose => 1, -exitval => 3);$pod"],
    # perldoc is an interpreter program, not carried: -verbose 2 formats in-process, as -noperldoc does
    ['pod_usage_2', "use Pod::Usage; pod2usage(-verbose => 2, -exitval => 0, "
        . "defined &MOX::Program::protocol ? () : (-noperldoc => 1));$pod"],
    ['pod_usage_sections', "use Pod::Usage; pod2usage(-verbose => 99, -sections => 'DESCRIPTION|OPTIONS', -exitval => 0);$pod"],
    ['pod_usage_plain', "use Pod::Usage; pod2usage();$pod"],
    ['pod_usage_at_run_time', "if (1) { require Pod::Usage; Pod::Usage::pod2usage(-verbose => 1, -exitval => 0) }$pod"],
    ['switch_w', "#!/usr/bin/perl -w\nmy \$x; my \$y = 'v' . \$x; print qq{done\n};"],
    ['switch_l_s', "#!/usr/bin/perl -l -s\nprint \"name=\$name rest=\@ARGV\";", [], ['-name=ann', '--', '-b', 'c']],
    ['switch_0', "#!/usr/bin/perl -0777\nmy \$all = <STDIN>; print length(\$all), qq{\n};", [], [], { stdin => "a\nb\nc\n" }],
    ['chdir_then_require', "chdir '/' or die; require Text::Wrap; print Text::Wrap::wrap('', '', 'ok'), qq{\n};",
        [], [], { env => { TMPDIR => 'relative-base' } }],
    ['find_over_inc', "use File::Find; my \$n = 0; find({ wanted => sub { \$n++ if /\\.pm\\z/ }, follow => 1 },"
        . " grep { !ref && -d } \@INC); print \$n > 0 ? qq{walked\n} : qq{nothing\n};"],
    ['boot_loads_module', "use JSON::XS; print JSON::XS->new->canonical->encode({b => [1], a => 2}), qq{\n};"],
    ['module_choice', "$uselib require Probe::Choice; print Probe::Choice::which(), qq{\n};",
        ['-a', "$dir/top_choice.pm=Probe/Choice.pm"]],
    # What the collector stores: each module its own content, data
    # directories split over several module directories whole.
    ['inc_set_by_another_module', "$uselib use Probe::Thing; print Probe::Thing::hello(), qq{\n};", [], [],
        { hide => ["$dir/lib/Probe/Thing.pm"] }],
    ['split_data_directory', 'use Unicode::UCD; print Unicode::UCD::UnicodeVersion(), qq{\n};'],
    # The exit status: END's $?, a die inside END, a failing test script.
    ['end_sets_status', 'END { $? = 9 }'],
    ['end_clears_status', 'END { $? = 0 } exit 3;'],
    ['die_in_end', 'END { $! = 0; die "in END\n" }'],
    # Before END blocks run, perl gives handled signals their default action
    # back (and leaves errno as asking their state left it, which a die
    # takes as its status).
    ['die_in_end_after_exit', 'END { die "in END\n" } exit 2;'],
    # A program that restarts itself through its interpreter.
    ['restarts_itself', 'if (!@ARGV) { exec($^X, $0, "again") or die "exec: $!" } print "restarted: @ARGV\n";'],
    # A $0 longer than the command line takes the environment's room, as
    # perl's does, and the environment stays whole for children.
    ['long_program_name', '$| = 1; $0 = "renamed-" . ("x" x 150); open my $c, "<", "/proc/$$/cmdline" or die;'
        . ' my $a = do { local $/; <$c> }; $a =~ s/\0+\z//; print length($a), qq{\n}; system("sh", "-c", q{echo $PROBE_VAR});',
        [], [],
        { env => { PROBE_VAR => 'kept' } }],
    ['signal_in_end', '$| = 1; $SIG{TERM} = sub { print "handled\n" }; END { kill TERM => $$; sleep 2; print "survived\n" }'],
    ['failing_test_script', 'use Test::More tests => 1; ok(0, "fails");'],
    # Start-up leaves no error behind: die takes $! as its status.
    ['errno_in_begin', 'BEGIN { die "begin\n" if @ARGV }', [], ['x']],
    ['require_missing', 'my $m = "No::Such"; eval "require $m; 1" or print $! + 0, qq{\n}; close STDERR; require No::Such;'],
    # What the program and its children see: no variable of the stages, the
    # caller's names as written, descriptor 3 free.
    ['environment', q{print map { "$_\n" } sort grep { /^MOX_(?!GLOBAL_)|LIBRARY_PATH|^LIBPATH/ } keys %ENV;
        print "path=$ENV{path} tmpdir=$ENV{tmpdir}\n"; system 'sh', '-c', 'env | grep -c "^MOX_[A-FH-Z]" || true';
        open my $fh, '<', $0 or die; print "first descriptor ", fileno($fh), "\n";},
        [], [], { env => { path => '/lower', tmpdir => '/elsewhere', MOX_OF_THE_CALLER => 'kept' } }],
    # The interpreter's library directories are the program's own tree,
    # where diagnostics finds the message list that was carried.
    ['diagnostics', q{use diagnostics; use Config; print "loaded\n";
        print -f "$Config{privlibexp}/pod/perldiag.pod" ? "found\n" : "missing\n";}],
    # A caller without PATH: children are found in the system's default
    # directories, and "perl" where none is installed.
    ['without_path', q{$| = 1; system('ls /dev/null'); print "ls: $?\n"; print `echo echoed`;
        system 'perl', '-le', 'print q{perl ran}';}, [], [], { env => { PATH => undef } }],
    # The interpreter's own variables of the caller reach a child as they
    # are, and nothing the host set them aside as.
    ['child_environment', q{system 'sh', '-c', 'env | grep -E "^(MOX_SAVED|PERL5LIB|PERLLIB)" | sort';},
        [], [], { env => { PERL5LIB => '/nowhere/lib', PERLLIB => '/nowhere/either' } }],
    # Before the program's first use: nothing loaded but the runtime itself
    # (MOX*, and strict, which it uses), no "main" entry of its entry script.
    # A shell wrapper that runs its perl part with perl -x.
    ['perl_x_wrapper', "#!/bin/sh\nexec perl -x \"\$0\" \"\$@\"\n#!perl -l\nuse strict;\nprint qq{perl part: \@ARGV};\n"
        . "warn qq{at line};\n", [], ['a', 'b']],
    # Programs that run perl: $^X and "perl" through PATH reach an
    # interpreter with the program's modules where no perl is installed.
    ['runs_perl', q{use List::Util qw(sum); $| = 1;
        system $^X, '-e', 'print "child: @ARGV\n"', 'a', 'b';
        open my $p, '-|', $^X, '-MList::Util=sum', '-le', 'print sum(1 .. 4)' or die; print "piped: ", <$p>;
        system 'perl', '-we', 'print "through PATH\n"';
        print `printf 'a:b:c\nd:e:f\n' | $^X -F: -lane 'print \$F[2]'`;
        print `printf 'x\ny\n' | $^X -pe 's/^/> /'`;
        print `printf 'one\ntwo\n' | $^X -ne 'print if /w/'`;
        open my $s, '>', 'child.pl' or die; print $s "print qq{script: \$0 \@ARGV\n}; exit 3;\n"; close $s;
        system $^X, 'child.pl', 'arg'; print "status ", $? >> 8, "\n";}],
    ['inc_at_start', "#!/usr/bin/perl\nBEGIN { print join(' ', grep { !/^(?:MOX\\b|strict\\.pm)/ } sort keys %INC), qq{\\n} }"],
    # __FILE__ is a readable file holding the program's source.
    ['file_is_readable', "#!/usr/bin/perl\n# the first comment\nopen my \$self, '<', __FILE__ or die qq{cannot read __FILE__\\n};"
        . " my \@lines = <\$self>; print -f __FILE__ ? 'a file' : 'none', qq{: \$lines[1]}; warn qq{warned};\n"],
    # A program that waits for all its children has only its own (clean
    # mode's watcher is none of them).
    ['wait_for_all_children', 'alarm 20; my @kids = map { my $p = fork // die; $p or exit $_; $p } 3, 4; my @got;'
        . ' while ((my $w = wait) != -1) { push @got, $? >> 8 } print join(",", sort @got), qq{\n};'],
    ['seek_data', "seek DATA, 0, 0; print tell(DATA), qq{\n}; print scalar <DATA>;\n__END__\ndata\n"],
    # Switches: paragraph mode, Unicode arguments.
    ['switch_00', "#!/usr/bin/perl -00\nprint defined \$/ ? length(\$/) : 'undef', qq{\n};"],
    # (plain perl takes -C on the #! line only as its command line has it too)
    ['switch_CSDA', "#!/usr/bin/perl -CSDA\nprint length(\$ARGV[0]), qq{\n};", [], ["\x{c3}\x{a9}"],
        { env => { PERL_UNICODE => 'SDA' } }],
    ['switch_CA', "#!/usr/bin/perl -CA\nprint length(\$ARGV[0]), qq{\n};", [], ["\x{c3}\x{a9}"],
        { env => { PERL_UNICODE => 'A' } }],
    ['perl_unicode_A', 'print length($ARGV[0]), qq{\n};', [], ["\x{c3}\x{a9}"], { env => { PERL_UNICODE => 'SDA' } }],
    # A byte-order mark before the program: UTF-8's is skipped (the text
    # stays bytes), UTF-16 text is read as UTF-8 source.
    ['utf8_bom', "\xEF\xBB\xBFuse strict;\nprint length(qq{\xC3\xA9}), qq{\\n}; warn qq{at line};\n"],
    ['utf8_bom_switches_data', "\xEF\xBB\xBF#!/usr/bin/perl -l\nprint length(qq{\xC3\xA9}); print <DATA>;\n__END__\ndata\n"],
    ['utf16le_bom', utf16(1, "print length(qq{\xC3\xA9}), qq{\\n}; warn qq{at line};\n")],
    ['utf16be_bom', utf16(0, "print length(qq{\xC3\xA9}), qq{\\n};\n")],
    # A stash aliased before the data line: DATA is the handle of the
    # package compiled, as perl's reader makes it.
    ['data_in_aliased_package', "package foo; BEGIN { *foo:: = *bar:: } print <DATA>;\n__DATA__\n123\n"],
    # The packed $^X reads perl's command line as perl does.
    ['as_perl_switches', q{$| = 1;
        system $^X, '-E', 'say "said"; print eval(q{ try { 1 } catch ($e) { } 1 }) ? "try on\n" : "try off\n"';
        system $^X, '-I/probe/first', '-I/probe/second', '-e', 'print join(",", grep { m{^/probe/} } @INC), "\n"';
        for my $switches (['-l0'], ['-ln0'], ['-00', '-l'], ['-l012', '-0']) {
            open my $p, '-|', $^X, @$switches, '-e', 'print "a"; print "b"' or die;
            my $out = do { local $/; <$p> }; $out =~ s/([^ -~])/sprintf "\\%o", ord $1/ge; print "@$switches: $out\n";
        }}],
    # The program is what the packed file's own names run: its $^X runs
    # perl whatever the first argument says.
    ['as_perl_whatever_argv0', q{if ($ENV{PROBE_AGAIN}) { print "the program ran again\n"; exit 3 }
        $ENV{PROBE_AGAIN} = 1; exec { $^X } 'not-perl', '-e', 'print "perl ran\n"'; die "exec: $!"}],
    # A child $^X honours the interpreter's variables; a child given its
    # parent's @INC as -I (the runtime's hooks among them) loads as perl's.
    ['as_perl_environment', q{$| = 1; my $show = 'print join(",", grep { m{^/probe/} } @INC), " w=$^W\n"';
        { local $ENV{PERL5LIB} = '/probe/five:/probe/lib'; local $ENV{PERLLIB} = '/probe/not'; system $^X, '-e', $show }
        { local $ENV{PERLLIB} = '/probe/perllib'; system $^X, '-I/probe/given', '-e', $show }
        { local $ENV{PERL5OPT} = '-w -I/probe/opt'; system $^X, '-I/probe/cmd', '-e', $show }
        system $^X, (map "-I$_", @INC), '-e', 'use POSIX (); print qq{child given the parent INC\n}';
        print "status $?\n";}],
    # A script run by $^X is read as perl reads it: its text and nothing
    # after it; byte-order marks at its start.
    ['as_perl_script_text', q{$| = 1;
        my %scripts = ('heredoc.pl' => qq{print <<"";\nabc}, 'no_value.pl' => "my \$x = ;\n", 'at_eof.pl' => 'print 1+',
            'bom8.pl' => "\xEF\xBB\xBF#!perl -l\nprint 'utf-8 mark'; print <DATA>;\n__END__\ndata\n",
            'bom16le.pl' => "\xFF\xFE" . join('', map { "$_\0" } split //, qq{print length("\xC3\xA9"), " utf-16le\\n";\n}),
            'bom16be.pl' => "\xFE\xFF" . join('', map { "\0$_" } split //, qq{print "utf-16be\\n";\n}));
        for my $name (sort keys %scripts) {
            open my $out, '>', $name or die; print $out $scripts{$name}; close $out;
            system $^X, $name; print "$name: status ", $? >> 8, "\n";
        }
        open my $out, '>', 'wrapped.pl' or die; print $out "#!/bin/sh\nexec perl -x\n#!perl -l\nprint 'perl part',"
            . " -e '../wrapped.pl' ? ' in x_dir' : ''; warn 'at';\n"; close $out;
        mkdir 'x_dir'; system $^X, '-xx_dir', 'wrapped.pl'; system $^X, '-x', '-e', '1'; print "-x: status ", $? >> 8, "\n";
        }],
    # A program that rewrites @INC's relative entries as strings (URI's
    # tests) still loads modules.
    ['inc_rewritten_as_strings', q{$_ = "/x/$_" for grep !m{^/}, @INC; require Text::Wrap; print "loaded\n";}],
);

# Each probe packed and run side by side; judged in order.
my @results = in_parallel(sub {
    my ($name, $text, $options, $args, $opt) = @{ $_[0] };
    $opt ||= {};
    my $script = "$dir/$name.pl";
    spit($script, $text =~ /^(?:#!|\xEF\xBB\xBF|\xFF\xFE|\xFE\xFF)/ ? $text : "use strict; use warnings;\n$text");
    my $packed = mox_pack("$dir/$name", $options || [], $script);
    return { packed => $packed } if $packed->{status};
    my $cwd = scratch_dir();
    mkdir "$cwd/relative-base";
    my $plain = plain_run($script, $args || [], cwd => $cwd, stdin => $opt->{stdin}, env => $opt->{env});
    # Files the packed program must carry are out of its reach.
    rename $_, "$_.hidden" for @{ $opt->{hide} || [] };
    my $runs = packed_runs("$dir/$name", $args || [], cwd => $cwd, stdin => $opt->{stdin}, env => $opt->{env});
    rename "$_.hidden", $_ for @{ $opt->{hide} || [] };
    return { packed => $packed, plain => $plain, runs => $runs };
}, @probes);
for my $i (0 .. $#probes) {
    my $r = $results[$i];
    subtest $probes[$i][0] => sub {
        return fail("the probe's worker: $r->{error}") if $r->{error};
        is $r->{packed}{status}, 0, 'packed' or return diag $r->{packed}{err};
        my $plain = $r->{plain};
        is_deeply [same_as_plain($plain, $r->{runs})], [], 'as under plain perl'
            or diag "plain: status $plain->{status} out '$plain->{out}' err '$plain->{err}'";
    };
}

# Every exit status is the program's own, whichever start-up ran it (the
# native one, and the runtime's for a program with #! switches): no value
# means anything to the stages.
subtest 'exit statuses, dies and signals as under plain perl' => sub {
    my $program = q{my $s = shift;
        if ($s eq 'die') { die "dying\n" }
        if ($s =~ /^sig(\w+)/) { $| = 1; print "before\n"; kill $1, $$; sleep 5; print "survived\n"; exit 0 }
        exit $s;
    };
    my @statuses = (-1, 255, 256, 1, 0, 127, 130, -2, 'die', 'sigTERM', 'sigKILL', 'sigINT', 'sigUSR1');
    for my $start ('', "#!/usr/bin/perl -w\n") {
        my $name = $start ? 'status_w' : 'status';
        spit("$dir/$name.pl", $start . $program);
        is mox_pack("$dir/$name", [], "$dir/$name.pl")->{status}, 0, "$name: packed";
        my @results = in_parallel(sub {
            my $cwd = scratch_dir();
            my $plain = plain_run("$dir/$name.pl", [$_[0]], cwd => $cwd);
            my $runs = packed_runs("$dir/$name", [$_[0]], cwd => $cwd);
            # (the sandbox reports a signal as a status: the signal itself, outside it)
            mkdir "$cwd/direct";
            my %signal = map {
                my $r = run(["$dir/$name", $_[0]], cwd => $cwd,
                            env => { TMPDIR => "$cwd/direct", MOX_GLOBAL_CLEAN => $_ eq 'clean' || undef });
                ($_ => $r->{signal});
            } qw(cold warm clean);
            # A program a signal ended leaves its clean directory to the
            # watcher: gone a moment later, before the worker removes $cwd.
            my $waited = 0;
            select undef, undef, undef, 0.1 while glob("$cwd/{base-clean,direct}/*/temp-*") && ++$waited < 100;
            return [$plain, $runs, \%signal];
        }, @statuses);
        for my $i (0 .. $#statuses) {
            my ($plain, $runs, $signal) = @{ $results[$i] };
            my @differ = same_as_plain($plain, $runs);
            push @differ, map { "$_: signal $signal->{$_}" } grep { $signal->{$_} != $plain->{signal} } sort keys %$signal;
            is_deeply \@differ, [], "$name $statuses[$i]: status $plain->{status} as under plain perl";
        }
    }
};

# A standard descriptor the caller closed: the program runs (loads modules,
# starts children) and finds it closed, as its children do; none of the
# stages' files took its number.
subtest 'standard descriptors the caller closed stay closed' => sub {
    spit("$dir/closed.pl", q{my @open = map { -e "/proc/$$/fd/$_" ? 1 : 0 } 0 .. 2;
        system 'sh', '-c', 'exec 9>"$0"; for n in 0 1 2; do [ -e /proc/$$/fd/$n ] && printf 1 >&9 || printf 0 >&9; done', "$ARGV[0].child";
        require Text::Wrap;
        open my $out, '>', $ARGV[0] or die;
        print $out join('', @open), ' ', Text::Wrap::wrap('', '', 'ran'), "\n";
    });
    is mox_pack("$dir/closed", [], "$dir/closed.pl")->{status}, 0, 'packed';
    my $base = scratch_dir();
    for my $mode (qw(cold warm clean)) {
        for my $fd (0 .. 2) {
            my $report = "$base/$mode-$fd";
            local $ENV{TMPDIR} = $mode eq 'cold' ? scratch_dir() : $base;
            local $ENV{MOX_GLOBAL_CLEAN} = $mode eq 'clean' ? 1 : undef;
            delete $ENV{MOX_GLOBAL_CLEAN} unless $mode eq 'clean';
            my $status = system 'sh', '-c', "exec \"\$0\" \"\$1\" $fd>&-", "$dir/closed", $report;
            my $want = join '', map { $_ == $fd ? 0 : 1 } 0 .. 2;
            is $status, 0, "$mode, $fd closed: the program ran";
            is eval { slurp($report) }, "$want ran\n", "$mode, $fd closed: the program finds it closed";
            is eval { slurp("$report.child") }, $want, "$mode, $fd closed: so does its child";
        }
    }
};

subtest 'a program that finds itself through PATH finds the packed executable' => sub {
    my $probe = "use strict; use File::Basename; (my \$me = \$0) =~ s{.*/}{};\n"
        . "my (\$hit) = grep { -f \"\$_/\$me\" } split /:/, \$ENV{PATH};\n"
        . "print +((stat \"\$hit/\$me\")[1] == (stat \$0)[1] ? 'itself' : \"another file in \$hit\"), qq{\n};\n";
    mkdir "$dir/bin";
    spit("$dir/bin/whoami.pl", $probe);
    my $plain = run(['perl', "$dir/bin/whoami.pl"], env => { PATH => "$dir/bin:$ENV{PATH}" });
    is $plain->{out}, "itself\n", 'plain perl';
    mox_pack("$dir/bin/whoami", [], "$dir/bin/whoami.pl");
    my $runs = packed_runs('whoami', [], env => { PATH => "$dir/bin:$ENV{PATH}" });
    is $runs->{$_}{out}, "itself\n", "packed, $_" for qw(cold warm clean);
};

subtest 'switches a packed program cannot honour are refused when packing, in both packing paths' => sub {
    for my $switch ('-T', '-t', '-W', '-X', '-n') {
        spit("$dir/refused.pl", "#!/usr/bin/perl $switch\nprint 1;\n");
        my $r = mox_pack("$dir/refused", [], "$dir/refused.pl");
        is $r->{status}, 2, "$switch: refused";
        like $r->{err}, qr/the switch \Q$switch\E on its #! line cannot be honoured by a packed program/, "$switch: says why";
        $r = run([source_dir() . '/tools/mox-archive', '-o', "$dir/refused.mox", "$dir/refused.pl"]);
        isnt $r->{status}, 0, "$switch: mox-archive refuses it too";
    }
    # A hand-made archive with such a program: refused when it starts, as perl refuses it.
    require Archive::Zip;
    my $zip = Archive::Zip->new;
    $zip->addString("#!perl -T\nprint qq{tainted \${^TAINT}\n};\n", 'script/main.pl');
    $zip->addString("#!perl -T\nprint qq{tainted \${^TAINT}\n};\n", 'script/p.pl');
    $zip->writeToFileNamed("$dir/taint.mox");
    my $r = run([source_dir() . '/build/mox', '-q', '-B', "-O$dir/taint", "$dir/taint.mox"]);
    is $r->{status}, 0, 'packed by hand' or diag $r->{err};
    my $runs = packed_runs("$dir/taint", []);
    for my $mode (qw(cold warm clean)) {
        isnt $runs->{$mode}{status}, 0, "$mode: does not run";
        like $runs->{$mode}{err}, qr/"-T" is on the #! line/, "$mode: says why";
        unlike $runs->{$mode}{out}, qr/tainted/, "$mode: nothing ran";
    }
};

# An archive made by hand whose script/main.pl is the program runs it as a
# file: the #! switches that act at compile time act there too.
subtest 'a hand-made archive\'s program gets the open layers of -CSDA and the warnings of -w' => sub {
    my %programs = (
        csda => "#!perl -CSDA\nopen my \$f, '<', \$0 or die; print join(' ', PerlIO::get_layers(STDOUT)), '|',"
              . " length(\$ARGV[0]), '|', join(' ', PerlIO::get_layers(\$f)), qq{\\n};\n",
        w => "#!perl -w\nmy \$x; my \$y = 'v' . \$x; print qq{done\\n};\n",
    );
    require Archive::Zip;
    for my $name (sort keys %programs) {
        spit("$dir/hand_$name.pl", $programs{$name});
        my $plain = plain_run("$dir/hand_$name.pl", ["\x{c3}\x{a9}"], env => { PERL_UNICODE => 'SDA' });
        my $zip = Archive::Zip->new;
        $zip->addString($programs{$name}, 'script/main.pl');
        $zip->writeToFileNamed("$dir/hand_$name.mox");
        my $r = run([source_dir() . '/build/mox', '-q', '-B', "-O$dir/hand_$name", "$dir/hand_$name.mox"]);
        is $r->{status}, 0, "$name: packed by hand" or diag $r->{err};
        my $runs = packed_runs("$dir/hand_$name", ["\x{c3}\x{a9}"], env => { PERL_UNICODE => undef });
        for my $mode (qw(cold warm clean)) {
            is $runs->{$mode}{out}, $plain->{out}, "$name, $mode: output as under perl";
            (my $err = $runs->{$mode}{err}) =~ s{script/main\.pl}{script/hand_$name.pl}g;
            is $err, $plain->{err}, "$name, $mode: warnings as under perl";
        }
    }
};

subtest 'a #! line with -CSDA decodes the arguments of a packed program started without PERL_UNICODE' => sub {
    spit("$dir/csda.pl", "#!/usr/bin/perl -CSDA\nprint length(\$ARGV[0]), qq{\n};");
    is mox_pack("$dir/csda", [], "$dir/csda.pl")->{status}, 0, 'packed';
    my $runs = packed_runs("$dir/csda", ["\x{c3}\x{a9}"], env => { PERL_UNICODE => undef });
    is $runs->{$_}{out}, "1\n", "$_: one character" for qw(cold warm clean);
};

# Clean mode: the program is the process the caller started, so signals,
# job control and getppid are its own; its directory goes when the last
# process using it has ended.
subtest 'clean mode: signals reach the program once, its parent is the caller, a background child keeps its files' => sub {
    spit("$dir/signals.pl", q{
        my %got;
        for my $s (qw(USR1 USR2 ALRM PIPE WINCH HUP)) { $SIG{$s} = sub { $got{$s}++ } }
        $| = 1;
        print "ready ", getppid(), "\n";
        my $deadline = time + 20;
        select undef, undef, undef, 0.1 while time < $deadline && keys(%got) < 6;
        select undef, undef, undef, 0.5;
        print join(',', map { "$_=$got{$_}" } sort keys %got), "\n";
    });
    is mox_pack("$dir/signals", [], "$dir/signals.pl")->{status}, 0, 'packed';
    my $base = scratch_dir();
    pipe my $from_program, my $to_test or die;
    my $pid = fork // die;
    unless ($pid) {
        setpgrp 0, 0;
        close $from_program;
        open STDOUT, '>&', $to_test or die;
        delete @ENV{ grep { /^MOX_/ } keys %ENV };
        @ENV{qw(TMPDIR MOX_GLOBAL_CLEAN)} = ($base, 1);
        exec "$dir/signals" or exit 127;
    }
    close $to_test;
    my $ready = <$from_program>;
    is $ready, "ready $$\n", "the program's parent is the caller";
    my @copies = grep {
        my $c;
        open($c, '<', "/proc/$_/cmdline") && (<$c> // '') =~ /\A\Q$dir\E\/signals\0?\z/;
    } map { m{/(\d+)\z} } glob '/proc/[0-9]*';
    is_deeply \@copies, [$pid], 'the process list shows the program once';
    kill $_, $pid for qw(USR1 USR2 ALRM);
    kill $_, -$pid for qw(PIPE WINCH HUP);    # to the whole process group
    my $counts = <$from_program>;
    waitpid $pid, 0;
    is $counts, "ALRM=1,HUP=1,PIPE=1,USR1=1,USR2=1,WINCH=1\n", 'every signal reached its handler once';
    is $? >> 8, 0, 'and the program ended normally';

    spit("$dir/background.pl", q{
        my ($out) = @ARGV;
        if (fork) { print "parent done\n"; exit 0 }
        sleep 2;
        require Text::Wrap;
        open my $fh, '>', $out or die;
        print $fh Text::Wrap::wrap('', '', 'the child loaded a module'), "\n";
    });
    is mox_pack("$dir/background", [], "$dir/background.pl")->{status}, 0, 'packed';
    my $r = run(["$dir/background", "$dir/child-out"], env => { TMPDIR => $base, MOX_GLOBAL_CLEAN => 1 });
    is $r->{out}, "parent done\n", 'the parent ended';
    my $waited = 0;
    select undef, undef, undef, 0.1 until -s "$dir/child-out" || ++$waited > 100;
    is slurp("$dir/child-out"), "the child loaded a module\n", 'the child outliving it still had its files';
    $waited = 0;
    select undef, undef, undef, 0.1 while glob("$base/*") && ++$waited < 100;
    is_deeply [glob "$base/*"], [], 'the directory went once the child had ended';
};

# A program that has ended and left nothing running leaves no directory
# behind when its caller's wait returns (the caller may remove the base
# directory at once, as File::Temp does); the watcher is for what outlives it.
subtest 'clean mode: the directory is gone when the caller\'s wait returns' => sub {
    my %programs = (
        system => 'system "true"; print "ran\n";',
        forked => 'my $p = fork // die; exit 0 unless $p; waitpid $p, 0; print "ran\n";',
        piped => 'open my $p, "-|", "echo", "ran" or die; print <$p>; close $p;',
        nested => 'system $ARGV[0]; print "ran\n";',
    );
    for my $name (sort keys %programs) {
        spit("$dir/gone_$name.pl", $programs{$name});
        is mox_pack("$dir/gone_$name", [], "$dir/gone_$name.pl")->{status}, 0, "$name: packed";
    }
    for my $name (sort keys %programs) {
        my $base = scratch_dir();
        my $r = run(["$dir/gone_$name", "$dir/gone_system"], env => { TMPDIR => $base, MOX_GLOBAL_CLEAN => 1 });
        is $r->{out}, $name eq 'nested' ? "ran\nran\n" : "ran\n", "$name: ran" or diag $r->{err};
        is_deeply [glob "$base/*"], [], "$name: nothing left in the base directory";
    }
};

subtest '--mox-options reaches the tool while an archive lies beside the executable' => sub {
    my $copy = "$dir/sw";
    run(['cp', source_dir() . '/build/snapwick', $copy]);
    run(['cp', source_dir() . '/build/snapwick.mox', "$copy.mox"]);
    my $r = run([$copy, '--mox-options', "-O$dir/repacked", "$copy.mox"], env => { TMPDIR => scratch_dir() });
    # Packed applications carry the runtime, not the packing tool.
    like $r->{err}, qr{^\Q$copy\E does not carry the packing tool: pack with mox$}, 'the tool was asked for';
    isnt $r->{status}, 0, 'and nothing packed';
    unlike $r->{out} . $r->{err}, qr/Snapwick|snapwick-capture/, 'the application did not run';
};

subtest '$^X: an interpreter of the packed file\'s own, in its private directory' => sub {
    spit("$dir/names.pl", "print \"\$0\\n\$^X\\n\", (-x \$^X && -l \$^X ? 'runs' : 'missing'), \"\\n\";");
    mox_pack("$dir/names", [], "$dir/names.pl");
    my $runs = packed_runs("$dir/names", []);
    like $runs->{$_}{out}, qr{\A\Q$dir\E/names\n\S+/mox-\w+/(?:cache|temp)-\w+/bin/perl\nruns\n\z}, "$_: \$0 as run, \$^X"
        for qw(cold warm clean);
    # A packed program named as the script runs as itself, which perl's
    # switches cannot reach.
    spit("$dir/switched.pl", 'exec($^X, "-w", $0, "x") unless @ARGV; print "ran\n";');
    mox_pack("$dir/switched", [], "$dir/switched.pl");
    my $r = packed_runs("$dir/switched", [])->{warm};
    like $r->{err}, qr{\A\Qperl (packed): $dir/switched is a packed program: it takes no switches of perl's\E\n\z},
        'perl\'s switches before a packed program are refused';
    isnt $r->{status}, 0, 'with a failure status';
    # A script run through $^X shows in the process list as under perl
    # ("perl script"), until it names itself.
    spit("$dir/titled_child.pl", q{
        sub proc { open my $fh, '<', "/proc/$$/$_[0]" or die; local $/; my $t = <$fh>; $t =~ tr/\0/ /; $t =~ s/\s+\z//; $t }
        print proc('comm'), '|', proc('cmdline'), '|';
        $0 = 'renamed';
        print proc('comm'), "\n";
    });
    spit("$dir/runs_child.pl", "system \$^X, '$dir/titled_child.pl', 'arg'; print \"\$^X\\n\";");
    mox_pack("$dir/runs_child", [], "$dir/runs_child.pl");
    my $child_runs = packed_runs("$dir/runs_child", []);
    for my $mode (qw(cold warm clean)) {
        my ($title, $interpreter) = split /\n/, $child_runs->{$mode}{out};
        is $title, "perl|$interpreter $dir/titled_child.pl arg|renamed", "$mode: the child's name and command line";
    }
};

# $0 is the path the user ran (a link's name, a relative path, where PATH
# found it), and the process list shows the command line as given.
subtest '$0, FindBin and the process list of a packed program run through links' => sub {
    spit("$dir/title.pl", q{
        use FindBin;
        sub proc { open my $fh, '<', "/proc/$$/$_[0]" or die; local $/; my $t = <$fh>; $t =~ tr/\0/ /; $t =~ s/ +\z//; $t }
        print "$0|$FindBin::Bin|", proc('cmdline'), '|', proc('comm');
        $0 = 'renamed';
        print proc('cmdline'), '|', proc('comm');
    });
    is mox_pack("$dir/multi", [], "$dir/title.pl")->{status}, 0, 'packed';
    my $bin = scratch_dir();
    mkdir "$bin/sub";
    run(['cp', "$dir/multi", "$bin/sub/multi"]);
    symlink 'multi', "$bin/sub/$_" for qw(alpha beta);
    my %env = (TMPDIR => scratch_dir(), PATH => "$bin/sub:$ENV{PATH}");
    my $r = run(['sub/alpha', 'daemon', '-l', 'X'], cwd => $bin, env => \%env);
    is $r->{out}, "sub/alpha|$bin/sub|sub/alpha daemon -l X|alpha\nrenamed|renamed\n", 'a relative link' or diag $r->{err};
    # (a new title takes the room of the command line, as under perl)
    $r = run(['beta', 'argument'], cwd => $bin, env => \%env);
    is $r->{out}, "$bin/sub/beta|$bin/sub|beta argument|beta\nrenamed|renamed\n", 'another name found through PATH'
        or diag $r->{err};
    $r = run(['beta', 'x'], cwd => $bin, env => { %env, MOX_GLOBAL_CLEAN => 1 });
    like $r->{out}, qr{^\Q$bin\E/sub/beta\|}, 'the same in clean mode';
};

subtest 'arguments as many as plain perl takes' => sub {
    spit("$dir/count.pl", 'print scalar(@ARGV), " ", length(join "", @ARGV), "\n";');
    is mox_pack("$dir/count", [], "$dir/count.pl")->{status}, 0, 'packed';
    my @args = map { "argument-$_" } 1 .. 40_000;
    my $plain = run(['perl', "$dir/count.pl", @args]);
    is $plain->{status}, 0, 'plain perl runs them';
    for my $clean (0, 1) {
        my $r = run(["$dir/count", @args], env => { TMPDIR => scratch_dir(), MOX_GLOBAL_CLEAN => $clean || undef });
        is $r->{out}, $plain->{out}, ($clean ? 'clean' : 'cache') . ' mode: the packed program gets them all' or diag $r->{err};
    }
};

done_testing;
