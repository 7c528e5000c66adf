#!/bin/sh
# Builds the portable runtime into build-portable/: the machine's perl (its
# version and configuration, from Debian's source with Debian's patches) and
# the native stages, built in a root of an older Debian release, so that
# packed files need only an older C library. What an earlier run built is
# reused. Packing with it: tools/mox-pack --portable.
#   build-portable/root    the older release's root (debootstrap, cached)
#   build-portable/perl    the interpreter library and core extensions built there
#   build-portable/mox     the packing tool whose loader carries them
set -eu
cd "$(dirname "$0")/.."
src=$PWD
out=$src/build-portable
release=${MOX_PORTABLE_RELEASE:-bullseye}
. tools/lib/debian-archive.sh
mirror=${MOX_PORTABLE_MIRROR:-$(machine_mirror)}
[ -n "$mirror" ] || { echo "build-portable: no Debian archive in this machine's package sources (set MOX_PORTABLE_MIRROR)"; exit 1; }
root=$out/root
mkdir -p "$out"

# Runs a command in the root, with the source tree at /src.
in_root() {
  bwrap --bind "$root" / --bind "$src" /src --dev /dev --proc /proc --ro-bind /etc/resolv.conf /etc/resolv.conf \
    --setenv PATH /usr/sbin:/usr/bin:/sbin:/bin --setenv LC_ALL C -- "$@"
}

say() { echo "build-portable: $*"; }

if [ ! -f "$root/.mox-root-ready" ]; then
  say "making a $release root (debootstrap)"
  rm -rf "$root"
  debootstrap --variant=minbase "$release" "$root" "$mirror" >"$out/debootstrap.log" 2>&1 ||
    { say "debootstrap failed (see $out/debootstrap.log)"; exit 1; }
  # Debian's source of the machine's perl comes from the machine's release.
  . /etc/os-release
  echo "deb-src $mirror $VERSION_CODENAME main" >>"$root/etc/apt/sources.list"
  in_root sh -c 'apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    build-essential dpkg-dev cmake libzstd-dev libdeflate-dev zlib1g-dev libdb-dev libgdbm-dev libgdbm-compat-dev \
    libcrypt-dev xz-utils ca-certificates' >"$out/root-packages.log" 2>&1 ||
    { say "installing the build packages failed (see $out/root-packages.log)"; exit 1; }
  touch "$root/.mox-root-ready"
fi

# The machine's perl: its upstream version and the configuration it was built with.
version=$(perl -MConfig -e 'print $Config{version}')
soname=$(perl -MConfig -e 'print "libperl.so.$Config{api_revision}.$Config{api_version}"')    # as Debian names it
perl_dir=/build/perl-$version
# A change of the machine's perl, of the symbol bindings or of this script
# builds it again.
stamp="$version $({ perl -V:config_args; cat myldr/portable/older_symbols.h "$0"; } | sha1sum | cut -c1-12)"
if [ "$(cat "$root$perl_dir/.mox-built" 2>/dev/null)" != "$stamp" ]; then
  say "building perl $version in the $release root"
  in_root sh -c "mkdir -p /build && cd /build && rm -rf perl-$version &&
    v=\$(apt-cache showsrc perl | sed -n 's/^Version: //p' | grep '^$version-' | sort -V | tail -n 1) &&
    apt-get source -qq perl=\$v" >"$out/perl-source.log" 2>&1 ||
    { say "fetching Debian's perl source failed (see $out/perl-source.log)"; exit 1; }
  # The C library symbols of older releases where newer ones would be bound.
  cp "$src/myldr/portable/older_symbols.h" "$root/build/older_symbols.h"
  perl -MConfig -e '
    for (1 .. $Config{config_argc}) {
      my $a = $Config{"config_arg$_"};
      next if $a eq "-Dmksymlinks";
      $a = "-des" if $a eq "-dEs";    # Configure then writes the makefiles too
      $a =~ s/ -ffile-prefix-map=\S+//;
      $a =~ s/^(-Dccflags=)/$1-include \/build\/older_symbols.h /;
      $a =~ s/\x27/\x27\\\x27\x27/g;
      print " \x27$a\x27";
    }' >"$root/build/config-args"
  in_root sh -c "cd $perl_dir && debian/gen-patchlevel -v \$(dpkg-parsechangelog -S Version) debian/patches/series >patchlevel-debian.h &&
    eval ./Configure \$(cat /build/config-args) && ln -sf libperl.so.$version $soname && make -j$(nproc) SHRPLDFLAGS='\$(LDDLFLAGS) -Wl,-soname,$soname' &&
    find . -type f \( -name '*.so' -o -name 'libperl.so.*' \) -exec strip --strip-debug {} +" >"$out/perl-build.log" 2>&1 ||
    { say "building perl failed (see $out/perl-build.log)"; exit 1; }
  echo "$stamp" >"$root$perl_dir/.mox-built"
fi
ln -sfn "root$perl_dir" "$out/perl"
ln -sf "libperl.so.$version" "$out/perl/libperl.so"    # for the link's -lperl

# The native stages against that interpreter, in the root; the tool is then
# bundled here, as the build bundles build/mox.
say "building the native stages in the $release root"
in_root sh -c "cmake -S /src -B /build/stages -DCMAKE_BUILD_TYPE=Release -DMOX_STAGES_ONLY=ON \
    -DMOX_PERL_BUILD=$perl_dir >/dev/null && cmake --build /build/stages -j$(nproc) --target mox-loader" \
  >"$out/stages-build.log" 2>&1 || { say "building the native stages failed (see $out/stages-build.log)"; exit 1; }
mkdir -p "$out/pack-tmp"
# The runtime's records take the interpreter's modules and native parts from
# that build too.
env PERL5LIB="$src/lib:$out/perl/lib" TMPDIR="$out/pack-tmp" MOX_GLOBAL_TEMP= MOX_GLOBAL_CLEAN=1 \
  "$root/build/stages/myldr/mox-loader" -q -B -O"$out/mox"
say "done: $out/mox"
