#!/bin/sh
# Sizes of packed programs against their targets, with the cold start
# (first run in an empty base directory) beside each as a ratio to the
# plain interpreter running the same script (medians of 10 runs each):
# a hello-world, build/snapwick, and a Mojolicious::Lite app with one JSON
# route.
set -e
cd "$(dirname "$0")/.."
build=$(realpath "${MOX_BUILD_DIR:-build}")
export MOX_TOOL="$build/mox"     # the packer packs with that build's loader
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
unset PERL5LIB MOX_GLOBAL_CLEAN MOX_GLOBAL_TEMP
mkdir -p "$work/cold"

printf 'print "hello\\n";\n' > "$work/hello.pl"
cat > "$work/mojo.pl" <<'EOF'
use Mojolicious::Lite -signatures;
get '/' => sub ($c) { $c->render(json => {hello => 'world'}) };
app->start;
EOF
tools/mox-pack -o "$work/hello" "$work/hello.pl" >/dev/null 2>&1
tools/mox-pack -o "$work/mojo" "$work/mojo.pl" >/dev/null 2>&1

# Median cold start of a packed file (its arguments) and of the plain
# command, in ms, and their ratio; results in $work/$1.json.
cold_start() {
  hyperfine -N -i --runs 10 --export-json "$work/$1.json" \
    --prepare "rm -rf $work/cold/mox-$(id -un)" -n packed "env TMPDIR=$work/cold $2 $3" \
    --prepare true -n plain "$4" >/dev/null 2>&1
  perl -MJSON::PP -e '
    my %m = map { ($_->{command} => $_->{median} * 1000) } @{ decode_json(do { local $/; <STDIN> })->{results} };
    printf "%7.1f %7.1f %6.2f", $m{packed}, $m{plain}, $m{packed} / $m{plain};' < "$work/$1.json"
}

printf "%-30s %9s %6s %7s %19s\n" "packed program" "bytes" "MB" "target" "cold ms  plain  ratio"
n=0
# name, packed file, its arguments, the plain command, target in MB
row() {
  n=$((n + 1))
  bytes=$(stat -c %s "$2")
  printf "%-30s %9d %6s %7s %s\n" "$1" "$bytes" "$(awk "BEGIN { printf \"%.2f\", $bytes / 1e6 }")" "<= $5" \
    "$(cold_start "row$n" "$2" "$3" "$4")"
}
row "hello-world" "$work/hello" "" "perl $work/hello.pl" 2.5
row "build/snapwick -help" "$build/snapwick" "-help" "perl app/script/snapwick.pl -help" 5
row "Mojolicious::Lite app, get /" "$work/mojo" "get /" "perl $work/mojo.pl get /" 7
echo "(cold: the first run in an empty base directory; bench/packed_startup.sh holds snapwick's to <= 2.7 x plain)"
