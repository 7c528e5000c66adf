package MOX::Pack::Windows;
# Packing for Windows on this machine. The Windows build beside this tree
# (tools/build-windows.sh) gives the packing tool, a Windows program run
# under wine that carries the Windows loader and the runtime's modules, and
# the Windows interpreter's own files: its configuration and its core
# native extensions. The program's pure-Perl modules come from this
# machine's perl, of the same version; this machine's native parts cannot
# go into a Windows file.
use strict;
use warnings;
use File::Basename qw(dirname);

# The Windows build: the tool's command, the interpreter's tree, and the
# environment the tool runs in (wine's prefix of the build, quiet; not in
# clean mode, whose directories are named by process numbers, which
# separate wine sessions give out again: its cache lies in the packing's
# temporary directory).
sub runtime {
    my $dir = dirname(dirname(dirname(dirname(__FILE__)))) . '/build-windows';
    require Config;
    my $tree = "$dir/perl/perl-$Config::Config{version}";
    die "no Windows build in $dir: build it with tools/build-windows.sh (it needs mingw-w64 and wine)\n"
        unless -f "$dir/mox.exe" && -f "$tree/.mox-built";
    return { command => ['wine', "$dir/mox.exe"], tree => $tree,
             env => { WINEPREFIX => "$dir/wine", WINEDEBUG => '-all', WINEDLLOVERRIDES => 'mscoree,mshtml=',
                      MOX_PACK_PERL => "$Config::Config{api_versionstring} MSWin32-x64-multi-thread",
                      MOX_GLOBAL_CLEAN => 0 } };
}

# Makes the collection's members those of a Windows file: the
# interpreter's own files from its tree where it has them (its Config, its
# builds of core native extensions); this machine's native parts, shared
# libraries and programs are left out, each named with the reason.
sub adapt {
    my ($c, $tree, $report) = @_;
    my ($members, $kinds, $why) = ($c->members, $c->kinds, $c->why);
    my @left;
    for my $name (sort keys %$members) {
        my ($path, $kind, $reason) = ($members->{$name}, $kinds->{$name}, $why->{$name});
        if ($kind eq 'native') {
            $c->remove($name);
            next unless $name =~ m{\Alib/auto/(.+)/[^/]+\.so\z};
            (my $module = $1) =~ s{/}{::}g;
            (my $dll = $name) =~ s/\.so\z/.dll/;
            if (-f "$tree/$dll") { $c->add($dll, "$tree/$dll", 'native', "the Windows interpreter's, for $module") }
            else { push @left, "$module (a native extension; the Windows interpreter has no build of it)" }
        } elsif ($kind eq 'shlib' || $kind eq 'program') {
            $c->remove($name);
            push @left, "$name (a " . ($kind eq 'shlib' ? 'shared library' : 'program') . " of this machine)";
        } elsif ($name =~ m{\Alib/(.+)\z} && -f "$tree/lib/$1" && $path ne "$tree/lib/$1") {
            $c->remove($name);
            $c->add($name, "$tree/lib/$1", $kind, "the Windows interpreter's ($reason)");
        }
    }
    $report->warn("left out of the Windows file, which cannot load this machine's native parts: " . join(', ', @left))
        if @left;
}

1;
