#!/bin/sh
# First and later runs of a packed hello-world under wine (tools/mox-pack
# --windows, with what tools/build-windows.sh built) beside the same
# program packed for Linux: a first run unpacks into a private directory
# that each run's preparation removed, a later run finds it. Wine's server
# stays up between the runs (it would otherwise start with each); the
# unpacked Windows perl.exe printing the same shows what wine itself costs.
# Means of hyperfine's runs (MOX_BENCH_RUNS, 20).
set -e
cd "$(dirname "$0")/.."
runs=${MOX_BENCH_RUNS:-20}
[ -f build-windows/mox.exe ] || { echo "no Windows build: run tools/build-windows.sh"; exit 1; }
work=$(mktemp -d)
export WINEPREFIX=$PWD/build-windows/wine WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" TMPDIR=$work/tmp
mkdir "$TMPDIR"
wineserver -p
trap 'wineserver -k; rm -rf "$work"' EXIT
unset PERL5LIB MOX_GLOBAL_CLEAN MOX_GLOBAL_TEMP
printf 'print "hello, world\\n";\n' > "$work/hello.pl"
tools/mox-pack -q -o "$work/hello" "$work/hello.pl"
tools/mox-pack -q --windows -o "$work/hello.exe" "$work/hello.pl"
# Without a shell (-N) the preparation is given one, for its pattern.
fresh="sh -c 'rm -rf $TMPDIR/mox-*'"
hyperfine -N --warmup 2 --runs "$runs" --export-json "$work/r.json" \
  --prepare "$fresh" -n 'linux first' "$work/hello" \
  --prepare "$fresh" -n 'windows first' "wine $work/hello.exe" \
  --prepare true -n 'linux later' "$work/hello" \
  --prepare true -n 'windows later' "wine $work/hello.exe" \
  --prepare true -n 'perl.exe' "wine $(ls -d build-windows/perl/perl-*)/perl.exe $work/hello.pl" >/dev/null
perl -MJSON::PP -e '
  my %t = map { ($_->{command} => $_->{mean} * 1000) } @{ decode_json(do { local $/; open my $f, "<", $ARGV[0]; <$f> })->{results} };
  printf "%-6s %10s %10s\n", "", "first", "later";
  printf "%-6s %8.1f ms %7.1f ms\n", $_, $t{"$_ first"}, $t{"$_ later"} for qw(linux windows);
  printf "the unpacked perl.exe under wine: %.1f ms\n", $t{"perl.exe"};
  printf "sizes: %d bytes (Linux), %d bytes (Windows)\n", -s $ARGV[1], -s $ARGV[2];' "$work/r.json" "$work/hello" "$work/hello.exe"
