#!/usr/bin/perl
# Builds core native extensions of a Windows perl tree as DLLs under its
# lib/auto, without a Windows make: each extension's Makefile.PL is run by
# miniperl under wine (for its generated constants and its build
# variables), the sources its Makefile generates are made by the Makefile's
# own rules, the XS is translated by this machine's ExtUtils::ParseXS, the
# cross compiler builds and links the DLL against the import library, and
# the Makefile's rules install the extension's modules into lib. Errno.pm,
# which lists the C library's error numbers, is written into lib too.
# extensions.pl TREE DLLNAME
use strict;
use warnings;
use Config;

my ($tree, $dll) = @ARGV;
my $cc = 'x86_64-w64-mingw32-gcc-posix';
my $cflags = "-I$tree -I$tree/win32 -I$tree/win32/include -O2 -DWIN32 -DWIN64 -DMULTIPLICITY -DPERL_IMPLICIT_SYS"
    . ' -DUSE_PERLIO -DPERL_IMPLICIT_CONTEXT -DUSE_ITHREADS -D__USE_MINGW_ANSI_STDIO -fwrapv -fno-strict-aliasing'
    . ' -mms-bitfields'
    # The extensions are written for the Windows API before Vista's, where
    # the compiler's headers default to a later one whose additions (poll,
    # inet_pton) clash with IO's and Socket's own.
    . ' -D_WIN32_WINNT=0x0502';
my @libs = qw(-lmoldname -lkernel32 -luser32 -ladvapi32 -lshell32 -lole32 -loleaut32 -lnetapi32 -luuid -lws2_32
              -lmpr -lwinmm -lversion -luserenv -lwinhttp);
# What a packed program and the screenshot tool load (Net::FTP with IO::Socket
# and Socket), Encode with its tables, and the other core extensions that
# build without a library of their own.
my @extensions = qw(ext/Fcntl ext/POSIX dist/IO dist/PathTools ext/File-Glob dist/Storable dist/Data-Dumper
    cpan/Digest-MD5 cpan/Digest-SHA cpan/MIME-Base64 cpan/Scalar-List-Utils dist/Time-HiRes ext/Hash-Util ext/B
    ext/mro ext/attributes ext/re ext/PerlIO-scalar ext/PerlIO-encoding dist/threads dist/threads-shared
    ext/Sys-Hostname cpan/Socket cpan/Encode cpan/Encode/Byte cpan/Encode/CN cpan/Encode/EBCDIC cpan/Encode/JP
    cpan/Encode/KR cpan/Encode/Symbol cpan/Encode/TW cpan/Encode/Unicode cpan/Win32 cpan/Win32API-File
    cpan/Compress-Raw-Zlib cpan/Compress-Raw-Bzip2 ext/Hash-Util-FieldHash cpan/Time-Piece cpan/Filter-Util-Call
    cpan/Math-BigInt-FastCalc dist/Unicode-Normalize cpan/Unicode-Collate ext/File-DosGlob ext/Opcode
    ext/PerlIO-via ext/SDBM_File ext/Devel-Peek ext/I18N-Langinfo cpan/Sys-Syslog);
# Unicode::Normalize's Makefile.PL reads the Unicode tables, which perl's
# build generates and this machine's perl, of the same version, has.
my %makefile_pl_inc = ('dist/Unicode-Normalize' => "-I$Config{privlibexp}");

# Socket's Makefile.PL compiles these probes with the machine's compiler,
# except in perl's own build, where it probes nothing: the cross compiler
# answers them here.
my %probes = ('cpan/Socket' => {
    HAS_GETADDRINFO => 'void *p = &getaddrinfo; if (p == NULL) return 1;',
    HAS_GETNAMEINFO => 'void *p = &getnameinfo; if (p == NULL) return 1;',
    HAS_GAI_STRERROR => 'void *p = &gai_strerror; if (p == NULL) return 1;',
    HAS_INET_ATON => 'void *p = &inet_aton; if (p == NULL) return 1;',
    HAS_INETNTOP => 'void *p = &inet_ntop; if (p == NULL) return 1;',
    HAS_INETPTON => 'void *p = &inet_pton; if (p == NULL) return 1;',
    HAS_SOCKADDR_SA_LEN => 'struct sockaddr sa; sa.sa_len = 0;',
    HAS_SOCKADDR_IN6 => 'struct sockaddr_in6 sin6; sin6.sin6_family = AF_INET6;',
    HAS_SIN6_SCOPE_ID => 'struct sockaddr_in6 sin6; sin6.sin6_scope_id = 0;',
    HAS_IP_MREQ => 'struct ip_mreq mreq; mreq.imr_multiaddr.s_addr = INADDR_ANY;',
    HAS_IP_MREQ_SOURCE => 'struct ip_mreq_source mreq; mreq.imr_multiaddr.s_addr = INADDR_ANY;',
    HAS_IPV6_MREQ => 'struct ipv6_mreq mreq; mreq.ipv6mr_interface = 0;',
});

# As perl's own build runs the Makefile.PLs.
$ENV{PERL_CORE} = 1;
my $jobs = `nproc` + 0 || 4;
# Encode's Makefile.PL writes its sub-distributions' Makefiles too: it runs
# before the others, which are built side by side.
my @all = (@extensions, 'ext/Errno');
my @failed = build_in('cpan/Encode') ? () : 'cpan/Encode';
push @failed, in_parallel(\&build_in, grep { $_ ne 'cpan/Encode' } @all);
# The modules go into lib once no build reads it any more, first those
# that installing loads (Cwd, File::Spec, Time::HiRes), so that no one
# reads a module half written.
my %failed = map { $_ => 1 } @failed;
my %first = map { $_ => 1 } 'dist/PathTools', 'dist/Time-HiRes';
push @failed, grep { !$failed{$_} && !install_in($_) } grep { $first{$_} } @all;
push @failed, in_parallel(\&install_in, grep { !$failed{$_} && !$first{$_} } @all);
%failed = map { $_ => 1 } @failed;
print "built: @{[grep { !$failed{$_} } @all]}\n";
print "failed: @{[grep { $failed{$_} } @all]}\n" if @failed;
system('tail', '-n', 20, "$tree/$_/build.log") for grep { $failed{$_} } @all;
exit(@failed ? 1 : 0);

sub build_in {
    my ($dir) = @_;
    chdir "$tree/$dir" or die "$tree/$dir: $!\n";
    return $dir eq 'ext/Errno' ? errno_pm() : build($dir);
}

# Installs the extension's modules into lib, as its Makefile does.
sub install_in {
    my ($dir) = @_;
    chdir "$tree/$dir" or die "$tree/$dir: $!\n";
    return run("cp Errno.pm $tree/lib/") if $dir eq 'ext/Errno';
    my (undef, $rules) = read_makefile() or return 0;
    return make($rules, 'pm_to_blib');
}

sub run { my ($cmd) = @_; system("($cmd) >>build.log 2>&1") == 0 }

# Calls the code for each item in a process of its own, at most $jobs at a
# time; the items for which it failed.
sub in_parallel {
    my ($code, @items) = @_;
    my (%running, @failed);
    for my $item (@items) {
        reap(\%running, \@failed) while keys %running >= $jobs;
        my $pid = fork // die "fork: $!\n";
        $pid or exit($code->($item) ? 0 : 1);
        $running{$pid} = $item;
    }
    reap(\%running, \@failed) while %running;
    return @failed;
}

sub reap {
    my ($running, $failed) = @_;
    my $pid = wait;
    my $item = delete $running->{$pid};
    push @$failed, $item if $?;
}

# Runs the commands side by side; true when all succeed.
sub run_all { !in_parallel(\&run, @_) }

sub build {
    my ($dir) = @_;
    write_default_makefile_pl() unless -f 'Makefile.PL';
    run("perl -MDevel::PPPort -e 'Devel::PPPort::WriteFile(q{ppport.h})'") unless -f 'ppport.h';
    # re builds the regular expression engine again, from copies.
    run('cp ../../regcomp.c re_comp.c && cp ../../regexec.c re_exec.c && cp ../../dquote.c ../../invlist_inline.h .')
        or return 0 if -f 're.xs';
    run("wine $tree/miniperl.exe -I$tree/lib " . ($makefile_pl_inc{$dir} // '') . ' Makefile.PL PERL_CORE=1')
        or return 0;
    my ($v, $rules) = read_makefile() or return 0;
    my %from_xs;
    for my $xs (split ' ', $v->{XS_FILES} // '') {
        (my $c = $xs) =~ s/\.xs\z/.c/;
        $from_xs{$c} = 1;
        my @typemaps = ("$tree/lib/ExtUtils/typemap", grep { -f } 'typemap');
        run("perl -MExtUtils::ParseXS -e 'ExtUtils::ParseXS->new->process_file(filename => shift, output => shift,"
            . " typemap => [\@ARGV])' $xs $c @typemaps") or return 0;
    }
    my @objects = split ' ', $v->{OBJECT} // '';
    my @sources = map { (my $c = $_) =~ s/\.o\z/.c/; $c } @objects;
    !in_parallel(sub { make($rules, @_) }, grep { !$from_xs{$_} } @sources) or return 0;
    my $defines = qq{-DVERSION=\\"$v->{VERSION}\\" -DXS_VERSION=\\"$v->{XS_VERSION}\\" } . ($v->{DEFINE} // '')
        . ' ' . ($v->{INC} // '') . join '', map { " -D$_" } probed($dir);
    run_all(map { "$cc -c $cflags $defines -o $objects[$_] $sources[$_]" } 0 .. $#objects) or return 0;
    my $auto = "$tree/lib/auto/$v->{FULLEXT}";
    run("mkdir -p $auto") or return 0;
    run("$cc -shared -static -s -o $auto/$v->{BASEEXT}.dll @objects $tree/win32/lib$dll.a @libs");
}

# The generated Makefile's variables, and its rules by target (the targets
# they need, the commands joined), with Windows paths as this machine's,
# references expanded and perl run under wine.
sub read_makefile {
    open my $mk, '<', 'Makefile' or return;
    my $text = do { local $/; <$mk> };
    $text =~ s/\\\n//g;
    $text =~ s{\b[A-Z]:\\}{/}g;
    $text =~ tr{\\}{/};
    my %v = $text =~ /^(\w+) *= *(.*?) *$/mg;
    @v{qw(OBJ_EXT PERL ABSPERL)} = ('.o', ("wine $tree/miniperl.exe") x 2);
    my %rules;
    while ($text =~ /^([^\s#:]+) *:+(.*)\n((?:\t.*\n)*)/mg) {
        my ($target, $needs, $commands) = ($1, $2, $3);
        my $rule = $rules{$target} //= { needs => '', commands => [] };
        $rule->{needs} .= " $needs";
        push @{ $rule->{commands} }, map { s/\$\@/$target/gr } $commands =~ /^\t(.+)$/mg;
    }
    my $expand = sub { s/\$\((\w+)\)/$v{$1} \/\/ ''/ge for @_ };
    for (1 .. 3) { $expand->(values %v); $expand->($_->{needs}, @{ $_->{commands} }) for values %rules }
    for my $rule (values %rules) {
        $rule->{needs} = [split ' ', $rule->{needs}];
        # Without make's prefixes (quiet, errors ignored).
        $rule->{commands} = join ' && ', map { s/^[@-]+\s*//r } @{ $rule->{commands} };
    }
    return (\%v, \%rules);
}

# Makes the target as make would where it does not exist yet: first the
# missing targets it needs, then its own commands.
sub make {
    my ($rules, $target) = @_;
    my $rule = $rules->{$target};
    return 1 if -e $target || !$rule;
    make($rules, $_) or return 0 for @{ $rule->{needs} };
    return $rule->{commands} eq '' || run($rule->{commands});
}

# The names of the probes that compile and link with the cross compiler.
sub probed {
    my ($dir) = @_;
    my $probes = $probes{$dir} // {};
    my @found;
    for my $name (sort keys %$probes) {
        open my $c, '>', 'probe.c' or die "probe.c: $!\n";
        print $c "#include <stddef.h>\n#include <sys/types.h>\n#include <ws2tcpip.h>\n#include <winsock.h>\n",
            "int main(void) { $probes->{$name} return 0; }\n";
        close $c or die "probe.c: $!\n";
        push @found, $name if run("$cc $cflags -o probe.exe probe.c -lws2_32");
    }
    unlink 'probe.c', 'probe.exe';
    return @found;
}

# Errno_pm.PL reads the error numbers from the C preprocessor, which it
# cannot reach under wine: this machine's perl runs it as the Windows perl
# would (the Windows configuration, its $^O), with the cross compiler as
# the configuration's "gcc".
sub errno_pm {
    my $cross = "$tree/ext/Errno/cross";
    run("mkdir -p $cross && ln -sf \$(command -v $cc) $cross/gcc && ln -sf $tree/lib/Config.pm"
        . " $tree/lib/Config_heavy.pl $tree/lib/Config_git.pl $cross/") or return 0;
    run("PATH=$cross:\$PATH perl -I$cross -e 'BEGIN { \$^O = q{MSWin32} } do q{./Errno_pm.PL}; die \$@ if \$@ '");
}

# The Makefile.PL that perl's own build writes for an extension without one.
sub write_default_makefile_pl {
    require Cwd;
    (my $name = (split m{/}, Cwd::getcwd())[-1]) =~ s/-/::/g;
    (my $path = $name) =~ s{::}{/}g;
    (my $last = $name) =~ s/.*:://;
    my $from = -f "lib/$path.pm" ? "lib/$path.pm" : "$last.pm";
    open my $fh, '>', 'Makefile.PL' or die "Makefile.PL: $!\n";
    print $fh "use ExtUtils::MakeMaker;\nWriteMakefile(NAME => '$name', VERSION_FROM => '$from');\n";
    close $fh or die "Makefile.PL: $!\n";
}
