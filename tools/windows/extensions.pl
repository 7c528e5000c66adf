#!/usr/bin/perl
# Builds core native extensions of a Windows perl tree as DLLs under its
# lib/auto, without a Windows make: each extension's Makefile.PL is run by
# miniperl under wine (for its generated constants and its build
# variables), the XS is translated by this machine's ExtUtils::ParseXS, and
# the cross compiler builds and links the DLL against the import library.
# extensions.pl TREE DLLNAME
use strict;
use warnings;

my ($tree, $dll) = @ARGV;
my $cc = 'x86_64-w64-mingw32-gcc-posix';
my $cflags = "-I$tree -I$tree/win32 -I$tree/win32/include -O2 -DWIN32 -DWIN64 -DMULTIPLICITY -DPERL_IMPLICIT_SYS"
    . ' -DUSE_PERLIO -DPERL_IMPLICIT_CONTEXT -DUSE_ITHREADS -D__USE_MINGW_ANSI_STDIO -fwrapv -fno-strict-aliasing'
    . ' -mms-bitfields';
my @libs = qw(-lmoldname -lkernel32 -luser32 -ladvapi32 -lshell32 -lole32 -loleaut32 -lnetapi32 -luuid -lws2_32
              -lmpr -lwinmm -lversion -luserenv);
# What a packed program and the screenshot tool load.
my @extensions = qw(ext/Fcntl ext/POSIX dist/IO dist/PathTools ext/File-Glob dist/Storable dist/Data-Dumper
    cpan/Digest-MD5 cpan/Digest-SHA cpan/MIME-Base64 cpan/Scalar-List-Utils dist/Time-HiRes ext/Hash-Util ext/B
    ext/mro ext/attributes ext/re ext/PerlIO-scalar ext/PerlIO-encoding dist/threads dist/threads-shared
    ext/Sys-Hostname);

my (@built, @failed);
for my $dir (@extensions) {
    chdir "$tree/$dir" or die "$tree/$dir: $!\n";
    if (build()) { push @built, $dir } else { push @failed, $dir }
}
print "built: @built\n";
print "failed: @failed\n" if @failed;
exit(@failed ? 1 : 0);

sub run { my ($cmd) = @_; system("$cmd >>build.log 2>&1") == 0 }

sub build {
    write_default_makefile_pl() unless -f 'Makefile.PL';
    run("perl -MDevel::PPPort -e 'Devel::PPPort::WriteFile(q{ppport.h})'") unless -f 'ppport.h';
    # re builds the regular expression engine again, from copies.
    run('cp ../../regcomp.c re_comp.c && cp ../../regexec.c re_exec.c && cp ../../dquote.c ../../invlist_inline.h .')
        or return 0 if -f 're.xs';
    run("wine $tree/miniperl.exe -I$tree/lib Makefile.PL PERL_CORE=1") or return 0;
    my %v = makefile_variables() or return 0;
    for my $xs (split ' ', $v{XS_FILES} // '') {
        (my $c = $xs) =~ s/\.xs\z/.c/;
        my @typemaps = ("$tree/lib/ExtUtils/typemap", grep { -f } 'typemap');
        run("perl -MExtUtils::ParseXS -e 'ExtUtils::ParseXS->new->process_file(filename => shift, output => shift,"
            . " typemap => [\@ARGV])' $xs $c @typemaps") or return 0;
    }
    my $defines = qq{-DVERSION=\\"$v{VERSION}\\" -DXS_VERSION=\\"$v{XS_VERSION}\\" } . ($v{DEFINE} // '') . ' '
        . ($v{INC} // '');
    my @objects = split ' ', $v{OBJECT} // '';
    for my $o (@objects) {
        (my $c = $o) =~ s/\.o\z/.c/;
        run("$cc -c $cflags $defines -o $o $c") or return 0;
    }
    my $auto = "$tree/lib/auto/$v{FULLEXT}";
    run("mkdir -p $auto") or return 0;
    run("$cc -shared -static -o $auto/$v{BASEEXT}.dll @objects $tree/win32/lib$dll.a @libs");
}

# The generated Makefile's variables, with Windows paths as this machine's
# and references expanded.
sub makefile_variables {
    open my $mk, '<', 'Makefile' or return;
    my %v;
    while (<$mk>) { $v{$1} = $2 if /^(\w+) = ?(.*?)\s*$/ }
    $v{OBJ_EXT} = '.o';
    for (values %v) { s{\b[A-Z]:\\}{/}g; tr{\\}{/} }
    for (1 .. 3) { s/\$\((\w+)\)/$v{$1} \/\/ ''/ge for values %v }
    return %v;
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
