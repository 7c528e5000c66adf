#!/bin/sh
# Installs the Debian packages the project needs, when any is missing.
set -e
packages="g++ cmake make libperl-dev libarchive-zip-perl googletest libgtest-dev
  libx11-dev libxrandr-dev libjpeg62-turbo-dev xvfb x11-xserver-utils x11-utils xdotool
  python3-pyftpdlib hyperfine bubblewrap debootstrap libmodule-signature-perl gnupg
  libwww-perl imagemagick valgrind clang libclang-rt-14-dev binutils openssl
  libjson-xs-perl libcpanel-json-xs-perl libjson-maybexs-perl libxml-libxml-perl libdatetime-perl
  libtemplate-perl libmojolicious-perl libdbd-sqlite3-perl libmoo-perl libmoose-perl libmodule-pluggable-perl
  libhtml-parser-perl libclone-perl libspecio-perl zlib1g-dev libzstd-dev zstd libdeflate-dev
  mingw-w64 g++-mingw-w64-x86-64 libz-mingw-w64-dev wine wine64 time"
missing=""
for p in $packages; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO=sudo
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq $missing
