# The collector's layers one by one: the source scan, the table of known
# run-time loads (every rule triggered), data files and shared libraries.
use strict;
use warnings;
use Test::More;
use FindBin;
use lib "$FindBin::Bin/../lib";
use MOX::Collect::Scan qw(references code_of paths_beside);
use MOX::Collect::Rules;
use MOX::Collect::Data;
use MOX::Collect::Shlib;
use Config;
use lib "$FindBin::Bin/lib";
use TestKit qw(scratch_dir spit run source_dir);
use MoxPayload ();
use POSIX qw(mkfifo);

subtest 'source scan' => sub {
    # text => files it must name, files it must not
    my @cases = (
        ['use strict; use Foo::Bar qw(x);', ['strict.pm', 'Foo/Bar.pm']],
        ["my \$x = 1; require Zed::Zod;\n", ['Zed/Zod.pm']],
        ['eval "use Qux; 1"; eval { require Quux } or die;', ['Qux.pm', 'Quux.pm']],
        [q{require "Some/File.pm"; do 'conf.pl';}, ['Some/File.pm', 'conf.pl']],
        [q{use parent qw(Par::One Par::Two); use base 'Base::One';}, ['parent.pm', 'Par/One.pm', 'Par/Two.pm', 'base.pm', 'Base/One.pm']],
        [q{use parent -norequire, 'NoLoad';}, ['parent.pm'], ['NoLoad.pm']],
        [q{use if $] < 5.01, 'Cond::Mod' => 1;}, ['if.pm', 'Cond/Mod.pm']],
        [q{use_module("Run::Time"); Class::Load::load_class('Class::Loaded'); load 'Mod::Load';},
         ['Run/Time.pm', 'Class/Loaded.pm', 'Mod/Load.pm']],
        [q{print "please use Nothing instead\n"; use 5.010; use v5.36; $obj->require(NotThis);}, [],
         ['Nothing.pm', 'v5.pm', 'v.pm', 'NotThis.pm']],
        ["# require Commented;\n=pod\n\nrequire InPod;\n\n=cut\n__END__\nrequire After;\n", [],
         ['Commented.pm', 'InPod.pm', 'After.pm']],
    );
    for my $case (@cases) {
        my ($text, $want, $not) = @$case;
        my %got = map { $_ => 1 } references($text);
        is_deeply [grep { !$got{$_} } @$want], [], "finds what '$text' loads";
        is_deeply [grep { $got{$_} } @{ $not || [] }], [], "and nothing it does not";
    }
};

subtest 'every rule of the table of known loads' => sub {
    my $rules = MOX::Collect::Rules->load("$FindBin::Bin/../lib/MOX/Collect/known-loads.rules");
    # a source text for every source rule, with what it must give
    my %samples = (
        ':encoding'   => ["open my \$f, '<:encoding(UTF-8)', \$x;", 'modules PerlIO PerlIO::encoding Encode'],
        ':via'        => ["binmode STDOUT, ':via(X)';", 'modules PerlIO PerlIO::via'],
        'bytes'       => ['my $n = bytes::length($x);', 'modules bytes'],
        'N{'          => ['print "\N{WHITE SMILING FACE}";', 'modules _charnames'],
        'p{'          => ['/\p{Name=GREEK SMALL LETTER ALPHA}/', 'data unicore/Name.pl unicore/Name.pm'],
        'dbi:'        => ['DBI->connect("dbi:Pg:dbname=x")', 'modules DBD::Pg'],
        'Mojo::Base'  => ["use Mojo::Base 'Mojo::Reactor';", 'modules Mojo::Reactor'],
        'extends'     => ["extends 'My::Parent'; with 'My::Role';", 'modules My::Parent'],
        'perldiag'    => ['my @pods = ("pods/perldiag.pod");', 'data pod/perldiag.pod pods/perldiag.pod'],
        'search_path' => ["use Module::Pluggable search_path => ['My::Extra'];", 'tree My::Extra'],
        'package'     => ["package Some::App;\nuse strict;\nuse Module::Pluggable;\n", 'tree Some::App::Plugin'],
        'euc-jp'      => ["decode('euc-jp', \$bytes);", 'tree Encode::JP'],
        'cp949'       => ["encode('CP949', \$text);", 'tree Encode::KR'],
        'gb2312'      => ["binmode STDOUT, ':encoding(gb2312)';", 'tree Encode::CN'],
        'big5'        => ["decode('big5-hkscs', \$bytes);", 'tree Encode::TW'],
    );
    my %hit;
    for my $key (sort keys %samples) {
        my ($code, $want) = @{ $samples{$key} };
        my @actions = map { "@$_" } $rules->for_source(code_of($code));
        ok((grep { $_ eq $want } @actions), "$key: $want") or diag "got: @actions";
    }
    # Encode's own tables of encoding names do not count as a sign of use.
    is_deeply [map { "@$_" } $rules->for_source(code_of("decode('euc-jp', \$x);"), 'Encode/Alias.pm')], [],
        'a rule "outside Encode" ignores Encode\'s files';
    is_deeply [sort $rules->conditional_namespaces], [qw(Encode::CN Encode::JP Encode::KR Encode::TW)],
        'the encoding tables are left out of "tree Encode"';
    for my $rule (@$rules) {
        if ($rule->{trigger} eq 'module') {
            ok scalar($rules->for_module($rule->{what})), "line $rule->{line}: module $rule->{what} triggers";
        } elsif ($rule->{trigger} eq 'source') {
            ok((grep { code_of($_->[0]) =~ $rule->{what} } values %samples), "line $rule->{line}: a sample matches it");
        } else {
            ok scalar($rules->always), "line $rule->{line}: always";
        }
    }
    my @targets = map { @$_[1 .. $#$_] } map { @{ $_->{actions} } } grep { $_->{trigger} eq 'always' } @$rules;
    ok((grep { $_ eq 'PerlIO::scalar' } @targets), 'in-memory handles are always provided for');
};

subtest 'data files and shared libraries' => sub {
    my @roots = grep { !ref && -d } @INC;
    my @auto = MOX::Collect::Data::autoload_files('Clone.pm', @roots);
    ok((grep { $_->[0] eq 'auto/Clone/autosplit.ix' } @auto), 'autoloader files by relative name');
    my @share = MOX::Collect::Data::share_files('DateTime::Locale::Data', @roots);
    ok((grep { $_->[0] eq 'auto/share/dist/DateTime-Locale/fr.pl' } @share), 'share directory of the distribution');
    my @tables = MOX::Collect::Data::expand('Encode/*.e2x', @roots);
    ok scalar(@tables), 'a glob below a module directory';
    my ($xs) = grep { -f } map { "$_/auto/XML/LibXML/LibXML.so" } @roots;
    my $needed = MOX::Collect::Shlib::closure($xs);
    ok $needed->{'libxml2.so.2'}, 'libxml2 is needed by XML::LibXML';
    is_deeply [grep { MOX::Collect::Shlib::is_system($_) } keys %$needed], [], 'the C library set is left out';
    is MOX::Collect::Shlib::soname_of($needed->{'libxml2.so.2'}), 'libxml2.so.2', 'a library is named by its soname';
};

subtest 'computed loads: namespaces found, the rest reported with a way out' => sub {
    my @loads = MOX::Collect::Scan::computed_loads(join "\n",
        'require "Image/ExifTool/$module.pm";', 'eval "require Image::ExifTool::Lang::$lang";',
        'eval "use Locale::Po4a::$format";', "my \$c = 'Digest::' . \$algo;", '# require $commented;', 'require $plain;');
    is_deeply [map { $_->[2] } @loads], ['Image::ExifTool', 'Image::ExifTool::Lang', 'Locale::Po4a', 'Digest'],
        'the namespaces; a plain "require $x" beside them is taken to be one of those';
    is_deeply [map { [@$_[0, 2]] } MOX::Collect::Scan::computed_loads("use strict;\nrequire \$file;\neval \"use \$m; 1\";\n")],
        [[2, undef], [3, undef]], 'loads that name nothing, with their lines';
    is_deeply [MOX::Collect::Scan::computed_loads("my \$s = \"Foo::Bar::\$x\";\n")], [],
        'a namespace in a string of a file that loads nothing by computed names';

    my $dir = scratch_dir();
    spit("$dir/own.pl", "use strict;\nmy \$m = shift;\nrequire \$m;\n");
    my $r = run([source_dir() . '/tools/mox-pack', '-o', "$dir/out", "$dir/own.pl"]);
    is $r->{status}, 0, 'packs';
    like $r->{err}, qr{^mox-pack: \Q$dir\E/own\.pl line 3: a module is loaded by a computed name: require \$m;$}m,
        'the place in the script, with the statement';
    like $r->{err}, qr/pack with -x .* or name the modules with -M/, 'and the way out';
    $r = run([source_dir() . '/tools/mox-pack', '-o', "$dir/out", '-x', "$dir/own.pl"]);
    unlike $r->{err}, qr/computed name/, 'not with -x';
};

subtest 'a script that compiles only with its arguments packs with -x and them' => sub {
    my $dir = scratch_dir();
    spit("$dir/args.pl", "BEGIN { die qq{usage: args.pl NAME\\n} unless \@ARGV }\nuse File::Basename ();\nprint qq{hello \$ARGV[0]\\n};\n");
    my $pack = sub { run([source_dir() . '/tools/mox-pack', '-o', "$dir/out", @_]) };
    my $r = $pack->("$dir/args.pl");
    isnt $r->{status}, 0, 'refused without -x';
    like $r->{err}, qr/cannot compile \Q$dir\E\/args\.pl:\nusage: args\.pl NAME/, "with the script's own message";
    $r = $pack->('-x', "$dir/args.pl");
    isnt $r->{status}, 0, 'and with -x when its run without arguments fails too';
    $r = $pack->('-x', "$dir/args.pl", '--', 'world');
    is $r->{status}, 0, 'packed with -x and its arguments' or return diag $r->{err};
    mkdir "$dir/tmp";
    $r = run([source_dir() . '/tools/no-perl-sandbox', "$dir/out", 'there'], cwd => $dir, env => { TMPDIR => "$dir/tmp" });
    is $r->{out}, "hello there\n", 'and runs where no interpreter is installed, what it loads while it compiles carried'
        or diag $r->{err};
};

subtest 'files a script reads beside itself: warned of when they exist, carried with -a DIR=script/DIR' => sub {
    my @cases = (
        [q{open my $t, '<', dirname(__FILE__) . "/templates/x.mt";}, ['templates/x.mt']],
        [q{File::Spec->catfile(dirname( __FILE__ ), 'conf', "a.ini")}, ['conf/a.ini']],
        [qq{dirname(__FILE__) . "/\$name"; "\$FindBin::Bin/x";\n# dirname(__FILE__) . '/commented'\n}, []],
    );
    is_deeply [paths_beside($_->[0])], $_->[1], "paths beside in '$_->[0]'" for @cases;
    my $dir = scratch_dir();
    mkdir "$dir/templates";
    spit("$dir/templates/x.mt", "the template\n");
    spit("$dir/app.pl", "use File::Basename qw(dirname);\nopen my \$t, '<', dirname(__FILE__) . '/templates/x.mt'"
         . " or die qq{no template\\n};\nprint scalar <\$t>;\nopen my \$u, '<', dirname(__FILE__) . '/absent.txt';\n");
    my $r = run([source_dir() . '/tools/mox-pack', '-o', "$dir/app", "$dir/app.pl"]);
    is $r->{status}, 0, 'packed' or return diag $r->{err};
    like $r->{err}, qr{^mox-pack: warning: app\.pl reads templates/x\.mt beside itself; carry it with -a \Q$dir\E/templates=script/templates$}m,
        'warned, with the way to carry it';
    unlike $r->{err}, qr/absent\.txt/, 'not of a file that is not there';
    $r = run([source_dir() . '/tools/mox-pack', '-o', "$dir/app", '-a', "$dir/templates=script/templates", "$dir/app.pl"]);
    unlike $r->{err}, qr/beside itself/, 'not when it is carried';
    mkdir "$dir/tmp";
    $r = run([source_dir() . '/tools/no-perl-sandbox', "$dir/app"], cwd => $dir, env => { TMPDIR => "$dir/tmp" });
    is $r->{out}, "the template\n", 'and the packed program reads it' or diag $r->{err};
};

subtest 'a carried library that needs a newer C library than the interpreter library is named' => sub {
    my $floor = MOX::Collect::Shlib::glibc_needed(MOX::Collect::Shlib::interpreter_library());
    ok $floor, "the interpreter library needs glibc $floor";
    my $dir = scratch_dir();
    spit("$dir/posix.pl", "use POSIX (); print POSIX::floor(2.5), qq{\\n};\n");
    spit("$dir/plain.pl", "print qq{hello\\n};\n");
    my %needs = map { ($_ => MOX::Collect::Shlib::glibc_needed((glob "/usr/lib/x86_64-linux-gnu/perl*/*/auto/$_/$_.so")[0])) } 'POSIX';
    my $r = run([source_dir() . '/tools/mox-pack', '-o', "$dir/posix", "$dir/posix.pl"]);
    if (MOX::Collect::Shlib::version_cmp($needs{POSIX}, $floor) > 0) {
        like $r->{err}, qr{^mox-pack: warning: lib/auto/POSIX/POSIX\.so needs glibc \Q$needs{POSIX}\E, more than the interpreter library's \Q$floor\E}m,
            'POSIX.so raises it: named';
    } else {
        unlike $r->{err}, qr/needs glibc/, 'POSIX.so does not raise it here';
    }
    $r = run([source_dir() . '/tools/mox-pack', '-o', "$dir/plain", "$dir/plain.pl"]);
    unlike $r->{err}, qr/needs glibc/, 'a hello-world: no warning';
};

subtest 'the large encoding tables come only where the program names such an encoding' => sub {
    my $dir = scratch_dir();
    spit("$dir/utf8.pl", "use Encode;\nprint encode('UTF-8', qq{ok\\n});\n");
    spit("$dir/sjis.pl", "use Encode;\nprint encode('UTF-8', decode('shiftjis', qq{\\x82\\xa0})), qq{\\n};\n");
    my (%members, %said);
    for my $name (qw(utf8 sjis)) {
        my $r = run([source_dir() . '/tools/mox-pack', '-o', "$dir/$name", "$dir/$name.pl"]);
        is $r->{status}, 0, "$name: packed" or diag $r->{err};
        $members{$name} = { map { $_ => 1 } @{ MoxPayload::inspect("$dir/$name")->{members} } };
        ($said{$name}) = $r->{err} =~ /^mox-pack: left out, as no code names what they serve: (.*?) \(/m;
    }
    is $said{utf8}, 'Encode::CN Encode::JP Encode::KR Encode::TW', 'packing names the tables it left out';
    is $said{sjis}, 'Encode::CN Encode::KR Encode::TW', 'and not those it carries';
    ok !(grep { m{^lib/(?:auto/)?Encode/(?:CN|JP|KR|TW)\b} } keys %{ $members{utf8} }), 'UTF-8 only: none of them';
    ok $members{utf8}{'lib/Encode/Byte.pm'}, 'the other encodings still come';
    ok $members{sjis}{'lib/Encode/JP.pm'} && $members{sjis}{'lib/auto/Encode/JP/JP.so'}, 'Shift JIS: the Japanese tables';
    ok !$members{sjis}{'lib/Encode/KR.pm'}, 'and no other';
    is run(["$dir/sjis"], env => { TMPDIR => $dir })->{out}, "\x{e3}\x{81}\x{82}\n", 'the packed program decodes with them';
};

subtest '-v names the largest members and why each was collected' => sub {
    my $dir = scratch_dir();
    spit("$dir/s.pl", "use POSIX ();\nprint qq{ok\\n};\n");
    my $r = run([source_dir() . '/tools/mox-pack', '-v', '-o', "$dir/out", "$dir/s.pl"]);
    my ($list) = $r->{err} =~ /^mox-pack: the largest members:\n((?:mox-pack: +\d+ .*\n)+)/m;
    ok $list, 'the list' or return diag $r->{err};
    my @sizes = $list =~ /^mox-pack: +(\d+) /mg;
    is scalar(@sizes), 10, 'ten of them';
    is_deeply \@sizes, [sort { $b <=> $a } @sizes], 'largest first';
    like $list, qr{ lib/auto/POSIX/POSIX\.so \(loaded at compile time\)$}m, 'each with its reason';
};

subtest 'the trace: a module file that is a FIFO is refused, a trace that does not end is bounded' => sub {
    my $dir = scratch_dir();
    mkdir "$dir/lib";
    mkfifo("$dir/lib/Fifo.pm", 0600) or die "mkfifo: $!";
    spit("$dir/s.pl", "use Fifo;\n");
    my $pack = [source_dir() . '/tools/mox-pack', '-o', "$dir/out", '-I', "$dir/lib", "$dir/s.pl"];
    my $r = run(['timeout', '60', @$pack]);
    is $r->{status}, 2, 'refused';
    like $r->{err}, qr{\Q$dir\E/lib/Fifo\.pm is not a regular file}, 'naming the file';
    spit("$dir/wait.pl", "BEGIN { open my \$f, '<', '$dir/lib/Fifo.pm'; <\$f> }\n");
    $r = run(['timeout', '60', source_dir() . '/tools/mox-pack', '-o', "$dir/out", "$dir/wait.pl"],
             env => { MOX_PACK_TRACE_SECONDS => 2 });
    is $r->{status}, 2, 'a hanging trace ends';
    like $r->{err}, qr/did not end within 2 seconds/, 'with the reason';
    ok !-e "$dir/out", 'nothing written';
};

done_testing;
