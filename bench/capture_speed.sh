#!/bin/sh
# Capture program against ImageMagick's import on the same 1920x1080 display.
set -e
cd "$(dirname "$0")/.."
build=${MOX_BUILD_DIR:-build}
work=$(mktemp -d)
display=:$((80 + $$ % 100))
Xvfb "$display" -screen 0 1920x1080x24 -noreset >/dev/null 2>&1 &
xvfb=$!
trap 'kill $xvfb; rm -rf "$work"' EXIT
sleep 1
DISPLAY=$display xsetroot -solid '#3080c0'
hyperfine -N --warmup 3 --runs 30 --export-json "$work/r.json" \
  "env DISPLAY=$display $build/app/snapwick-capture /capture=0 /jpgq=70 /convert=$work/a.jpg" \
  "env DISPLAY=$display import -window root -quality 70 $work/b.jpg" >/dev/null
perl -MJSON::PP -e '
  my $r = decode_json(do { local $/; open my $f, "<", $ARGV[0]; <$f> })->{results};
  my ($c, $i) = map { $_->{mean} * 1000 } @$r;
  printf "snapwick-capture: %.1f ms\nimport -window root: %.1f ms\nratio: %.2fx faster (target >= 3x)\n", $c, $i, $i / $c;' "$work/r.json"
