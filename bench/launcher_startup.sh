#!/bin/sh
# Start-up cost of the launcher: a warm run of a launcher padded to 10 MB with
# its stand-in child, against the stand-in child started directly.
set -e
cd "$(dirname "$0")/.."
build=${MOX_BUILD_DIR:-build}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$build/myldr/launcher_test_child" "$work/padded"
size=$(stat -c %s "$work/padded")
head -c $((10 * 1024 * 1024 - size)) /dev/zero >> "$work/padded"
export TMPDIR="$work"
"$work/padded" >/dev/null   # first run unpacks; the measured runs are warm
child=$(ls -d "$work"/mox-*/cache-*)/host/padded
hyperfine -N --warmup 20 --runs 300 --export-json "$work/r.json" \
  "$work/padded" "$child" >/dev/null
perl -MJSON::PP -e '
  my $r = decode_json(do { local $/; open my $f, "<", $ARGV[0]; <$f> })->{results};
  my ($l, $c) = map { $_->{mean} * 1000 } @$r;
  printf "launcher (10 MB, warm): %.2f ms\nchild started directly: %.2f ms\nadded by the launcher: %.2f ms (ratio %.1fx; target < 10 ms)\n",
    $l, $c, $l - $c, $l / $c;' "$work/r.json"
