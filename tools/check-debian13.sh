#!/bin/sh
# Builds and tests this tree on Debian 13 (trixie), as a new user there would:
# a debootstrap root (made once, then kept), the tree copied in, and
# tools/test.sh run inside it with chroot. Run as root; not part of CI.
#   MOX_TRIXIE_ROOT   where the root is kept (default ~/.cache/mox/trixie)
#   MOX_DEBIAN_MIRROR the Debian archive (default: the one this machine's sources name)
#   MOX_CHECK_CPUS    how many processors the run may use (default all)
# Exits with tools/test.sh's status.
set -e
cd "$(dirname "$0")/.."
root=${MOX_TRIXIE_ROOT:-$HOME/.cache/mox/trixie}
. tools/lib/debian-archive.sh
mirror=${MOX_DEBIAN_MIRROR:-$(machine_mirror)}

if [ ! -e "$root/.mox-root-ready" ]; then
  command -v debootstrap >/dev/null || apt-get install -y -qq debootstrap
  mkdir -p "$root"
  debootstrap --variant=minbase trixie "$root" "$mirror"
  touch "$root/.mox-root-ready"
fi
cp /etc/resolv.conf "$root/etc/resolv.conf"

# The tree, without build directories or git metadata; the root's own build
# directories are kept between runs, and every file copied in is newer than
# what they hold (a tree's own times may be older: an exported one has its
# commit's), so that what changed is built again.
src="$root/src/mox"
mkdir -p "$src"
find "$src" -mindepth 1 -maxdepth 1 ! -name 'build*' -exec rm -rf {} +
tar -cf - --exclude='./build*' --exclude=./.git . | tar -xmf - -C "$src"

mounted=""
mount_in() { # mount_in TYPE-OR-bind SOURCE TARGET
  mkdir -p "$root$3"
  if [ "$1" = bind ]; then mount --bind "$2" "$root$3"; else mount -t "$1" "$2" "$root$3"; fi
  mounted="$root$3 $mounted"
}
cleanup() { for m in $mounted; do umount -l "$m" || true; done; }
trap cleanup EXIT INT TERM
# The root a mount point of its own, as bubblewrap (the tests' sandboxes)
# needs of "/".
mount_in bind "$root" ""
mount_in proc proc /proc
mount_in bind /dev /dev
mount_in devpts devpts /dev/pts
mount_in tmpfs tmpfs /tmp
mount_in sysfs sysfs /sys

# tools/test.sh runs as many jobs as nproc reports; taskset bounds that.
cpus=${MOX_CHECK_CPUS:-$(nproc)}
status=0
taskset -c "0-$((cpus - 1))" chroot "$root" /usr/bin/env -i HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 \
  /bin/sh -c 'cd /src/mox && tools/test.sh' || status=$?
echo "Debian 13 root: tools/test.sh exited with status $status"
exit $status
