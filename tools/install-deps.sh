#!/bin/sh
# Installs the Debian packages the project needs, when any is missing.
# Works on Debian 12 and 13: no name here carries a release's version; the
# one versioned package (clang's sanitizer and fuzzer runtimes) is chosen
# after the version of clang that apt installed.
set -e
packages="g++ cmake make libperl-dev libarchive-zip-perl googletest libgtest-dev
  libx11-dev libxrandr-dev libjpeg62-turbo-dev xvfb x11-xserver-utils x11-utils xdotool
  python3-pyftpdlib hyperfine bubblewrap debootstrap libmodule-signature-perl gnupg
  libwww-perl imagemagick valgrind strace clang binutils openssl
  libjson-xs-perl libcpanel-json-xs-perl libjson-maybexs-perl libxml-libxml-perl libdatetime-perl
  libtemplate-perl libmojolicious-perl libdbd-sqlite3-perl libmoo-perl libmoose-perl libmodule-pluggable-perl
  libhtml-parser-perl libclone-perl libspecio-perl zlib1g-dev libzstd-dev zstd libdeflate-dev
  libencode-hanextra-perl libencode-jis2k-perl libencode-eucjpms-perl libencode-eucjpascii-perl libterm-readkey-perl
  libmodule-runtime-perl dpkg-dev lintian
  mingw-w64 g++-mingw-w64-x86-64 libz-mingw-w64-dev wine wine64 time unzip"
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO=sudo
updated=""

# Installs those of the named packages that are not installed yet.
install_missing() {
  missing=""
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
  done
  [ -z "$missing" ] && return 0
  [ -z "$updated" ] && $SUDO apt-get update -qq && updated=yes
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq $missing
}

install_missing $packages
# clang depends on clang-N; its runtimes are libclang-rt-N-dev.
clang_major=$(dpkg-query -W -f='${Depends}' clang | sed -n 's/.*clang-\([0-9][0-9]*\).*/\1/p')
install_missing "libclang-rt-$clang_major-dev"
