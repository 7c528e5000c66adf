#!/bin/sh
# Builds the Windows interpreter into build-windows/perl/ with Debian's
# mingw-w64 and wine: the machine's perl version from its upstream source
# (Debian's source package), driven through the steps of perl's own Windows
# makefile, which needs a Windows shell and make: miniperl.exe, the
# configuration, perl536.dll with its import library, perl.exe and the core
# native extensions (lib/auto/*/*.dll); then the Windows stages and the
# packing tool. What an earlier run built is reused.
set -eu
cd "$(dirname "$0")/.."
src=$PWD
out=$src/build-windows/perl
cc=x86_64-w64-mingw32-gcc-posix
say() { echo "build-windows: $*"; }
if ! command -v $cc >/dev/null || ! command -v wine >/dev/null; then
  say "skipped: no mingw-w64 cross compiler or no wine"
  exit 0
fi
export WINEPREFIX=$src/build-windows/wine WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
version=$(perl -MConfig -e 'print $Config{version}')
tree=$out/perl-$version
mkdir -p "$out"

# The Windows stages, cross-built against that interpreter (the host, the
# launcher, their shared routines), and the packing tool build-windows/mox.exe
# (tools/mox-pack --windows runs it); cmake rebuilds what changed.
build_stages() {
  say "building the Windows stages and mox.exe"
  { cmake -S "$src" -B "$src/build-windows" -DCMAKE_TOOLCHAIN_FILE="$src/cmake/mingw-w64-x86_64.cmake" &&
    cmake --build "$src/build-windows" -j "$(nproc)" --target packed; } >"$out/stages.log" 2>&1 ||
    { say "building the Windows stages failed (see $out/stages.log)"; exit 1; }
  say "done: $src/build-windows/mox.exe"
}

# A change of this script or its helpers builds the interpreter again.
stamp="$version $(cat "$0" tools/windows/* | sha1sum | cut -c1-12)"
if [ "$(cat "$tree/.mox-built" 2>/dev/null)" = "$stamp" ]; then
  say "up to date: $tree"
  build_stages
  exit 0
fi

# The upstream source, through a private apt configuration naming the
# machine's archive's source packages.
if [ ! -f "$out/perl_$version.orig.tar.xz" ]; then
  . tools/lib/debian-archive.sh
  . /etc/os-release
  apt_dir=$out/apt
  mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
  echo "deb-src $(machine_mirror) $VERSION_CODENAME main" >"$apt_dir/sources.list"
  apt_opts="-o Dir::Etc::SourceList=$apt_dir/sources.list -o Dir::Etc::SourceParts=/nonexistent
    -o Dir::State::Lists=$apt_dir/lists -o Dir::Cache=$apt_dir/cache -o APT::Sandbox::User=root"
  say "fetching perl $version's source"
  apt-get $apt_opts update -qq
  debian_version=$(apt-cache $apt_opts showsrc perl | sed -n 's/^Version: //p' | grep "^$version-" | sort -V | tail -n 1)
  (cd "$out" && apt-get $apt_opts source --download-only -qq "perl=$debian_version")
fi
rm -rf "$tree"
tar -xf "$out/perl_$version.orig.tar.xz" -C "$out"

win32=$tree/win32
libs="-lmoldname -lkernel32 -luser32 -lgdi32 -lwinspool -lcomdlg32 -ladvapi32 -lshell32 -lole32 -loleaut32
  -lnetapi32 -luuid -lws2_32 -lmpr -lwinmm -lversion -lodbc32 -lodbccp32 -lcomctl32"
core="toke regcomp regexec op sv pp pp_ctl pp_sys pp_pack pp_hot gv perl utf8 dump hv av builtin caretx deb doio
  doop dquote globals mro_core locale keywords mathoms mg numeric pad perly pp_sort reentr run scope taint time64
  universal util perlio"
windows="win32 win32sck win32thread fcrypt"
miniperl="wine $tree/miniperl.exe -I$tree/lib"
cd "$win32"

# Compiles the core units (with $flags $core_flags, and the extra units
# named) and the Windows units (with $flags) into DIR, side by side; the
# objects in $objects.
compile_units() {
  dir=$1; shift
  mkdir -p "$dir"
  objects=""
  for f in $core "$@"; do $cc -c $flags $core_flags -o "$dir/$f.o" "../$f.c" & objects="$objects $dir/$f.o"; done
  for f in $windows; do $cc -c $flags -o "$dir/$f.o" "$f.c" & objects="$objects $dir/$f.o"; done
  wait
  for o in $objects; do [ -f "$o" ] || return 1; done
}

say "building miniperl.exe"
ln -sf win32iop.h Win32iop.h    # as win32sck.c names it
cat config_H.gc "$src/tools/windows/config-footer.h" >config.h
flags="-I. -I.. -Iinclude -DWIN32 -DWIN64 -DPERLDLL -DPERL_CORE -D__USE_MINGW_ANSI_STDIO -fwrapv -fno-strict-aliasing -O2"
sed 's|"\.\.\\mg_raw\.h"|"../mg_raw.h"|' ../generate_uudmap.c >generate_uudmap.c
$cc $flags -o ../generate_uudmap.exe generate_uudmap.c
(cd .. && wine generate_uudmap.exe uudmap.h bitcount.h mg_data.h)
flags="$flags -DPERL_IS_MINIPERL" core_flags=-DPERL_EXTERNAL_GLOB
compile_units mini miniperlmain >"$out/miniperl.log" 2>&1 || { say "compiling miniperl failed (see $out/miniperl.log)"; exit 1; }
$cc -o ../miniperl.exe $objects $libs

dll=perl$(echo "$version" | cut -d. -f1,2 | tr -d .)
say "configuring"
buildopt="-DMULTIPLICITY -DPERL_IMPLICIT_SYS -DUSE_PERLIO -DPERL_IMPLICIT_CONTEXT -DUSE_ITHREADS -D__USE_MINGW_ANSI_STDIO
  -fwrapv -fno-strict-aliasing -mms-bitfields"
buildopt=$(echo $buildopt)
# config_sh.PL asks the compiler for its version, which it cannot run under
# wine: the cross compiler's version, as "gcc -dumpversion" gives it.
gccversion=$(echo __GNUC__.__GNUC_MINOR__.__GNUC_PATCHLEVEL__ | $cc -E -P - | tr -d ' ')
{
$miniperl ../write_buildcustomize.pl .. &&
$miniperl config_sh.PL "INST_TOP=c:\\perl" "INST_VER=" "INST_ARCH=" "archname=MSWin32-x64-multi-thread" "cc=gcc" \
  "ld=g++" "ccflags=-DWIN32 -DWIN64 $buildopt" "usecplusplus=" "cf_email=" "d_mymalloc=undef" "i_quadmath=undef" \
  "libs=$(echo $libs)" "incpath=" "libperl=lib$dll.a" "libpth=" "libc=" "make=gmake" "_o=.o" \
  "obj_ext=.o" "_a=.a" "lib_ext=.a" "static_ext=" "usethreads=define" "useithreads=define" "usemultiplicity=define" \
  "useperlio=define" "use64bitint=define" "uselongdouble=undef" "usequadmath=undef" "usesitecustomize=undef" \
  "default_inc_excludes_dot=define" "LINK_FLAGS=" "optimize=-O2" "ARCHPREFIX=" "WIN64=define" config.gc |
  tr -d '\r' | sed "s/^gccversion=''/gccversion='$gccversion'/" >../config.sh &&
$miniperl ../configpm --chdir=.. &&
$miniperl config_h.PL "ARCHPREFIX=" &&
$miniperl ../make_patchnum.pl &&
$miniperl create_perllibst_h.pl &&
(cd ../dist/XSLoader && $miniperl XSLoader_pm.PL && cp XSLoader.pm ../../lib/) &&
(cd ../ext/DynaLoader && $miniperl DynaLoader_pm.PL DynaLoader.pm && cp DynaLoader.pm ../../lib/) &&
(cd ../dist/lib && $miniperl lib_pm.PL && cp lib.pm ../../lib/)
} >"$out/configure.log" 2>&1 || { say "configuring failed (see $out/configure.log)"; exit 1; }
# miniperl wrote these in text mode: their lines end as this machine's do,
# as the packing's rewrites of XSLoader, DynaLoader and Config expect.
(cd ../lib && sed -i 's/\r$//' Config.pm Config_heavy.pl Config_git.pl XSLoader.pm DynaLoader.pm lib.pm)

say "building $dll.dll and perl.exe"
perl -MExtUtils::ParseXS -e 'ExtUtils::ParseXS->new->process_file(filename => $ARGV[0], output => $ARGV[1],
  typemap => [$ARGV[2]], prototypes => 0)' ../ext/DynaLoader/dl_win32.xs ../DynaLoader.c "$tree/lib/ExtUtils/typemap"
cp ../ext/DynaLoader/dlutils.c ..
flags="-I. -I.. -Iinclude -DWIN32 -DWIN64 -DPERLDLL -DPERL_CORE -O2 $buildopt" core_flags=
{ compile_units full DynaLoader && $cc -c -I. $flags -xc++ -o full/perllib.o perllib.c; } >"$out/dll.log" 2>&1 ||
  { say "compiling $dll.dll failed (see $out/dll.log)"; exit 1; }
$miniperl -w ../makedef.pl PLATFORM=win32 -O2 -DWIN32 -DWIN64 $buildopt CCTYPE=GCC TARG_DIR=../ 2>/dev/null | tr -d '\r' >perldll.def
x86_64-w64-mingw32-dlltool -k -d perldll.def -D "$dll.dll" -l "lib$dll.a" -e perlexp.o
# Linked statically with the compiler's runtime, so that only the system's
# DLLs are needed, and without symbol tables (the exports stay).
x86_64-w64-mingw32-g++-posix -shared -static -s -o "../$dll.dll" $objects full/perllib.o $libs perlexp.o
$cc $(echo "$flags" | sed 's/-DPERLDLL/-UPERLDLL/') -c -o full/perlmain.o runperl.c >>"$out/dll.log" 2>&1
$cc -static -s -mconsole -o ../perl.exe full/perlmain.o "lib$dll.a" $libs

say "building the core native extensions"
perl "$src/tools/windows/extensions.pl" "$tree" "$dll" >"$out/extensions.log" 2>&1 ||
  { say "building the core native extensions failed (see $out/extensions.log)"; exit 1; }
tail -n 1 "$out/extensions.log"
echo "$stamp" >"$tree/.mox-built"
say "done: $tree/perl.exe"
build_stages
