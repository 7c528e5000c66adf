#!/bin/sh
# Start-up of packed programs against the plain interpreter, measured side
# by side in one run (medians of 30 runs, taken in turns): the packed
# snapwick "-help" warm (cache present) and cold (a fresh base directory each
# run), a packed hello-world warm and cold, the peak memory of the warm run,
# and the time to pack; then the instructions of each warm run against its
# plain one, and the system calls and the dynamic loader's symbol lookups of
# the warm hello-world against perl's. bench/first_run.sh measures first runs
# with data.
set -e
cd "$(dirname "$0")/.."
build=$(realpath "${MOX_BUILD_DIR:-build}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export TMPDIR="$work/warm"
mkdir -p "$TMPDIR" "$work/cold"
unset PERL5LIB MOX_GLOBAL_CLEAN MOX_GLOBAL_TEMP
printf 'print "hello, world\\n";\n' > "$work/hello.pl"
tools/mox-pack -o "$work/hello" "$work/hello.pl" >/dev/null 2>&1
# Long programs: 5,000 and 20,000 lines of small subroutines.
for lines in 5000 20000; do
  perl -e 'print "use strict;\nmy \$t = 0;\n";
    print "sub f$_ { my (\$x) = \@_;\n  return \$x * $_ + length(\"abc$_\");\n}\n" for 1 .. ($ARGV[0] - 4) / 3;
    print "\$t += f1(2);\nprint \"\$t\\n\";\n"' "$lines" > "$work/long$lines.pl"
  tools/mox-pack -o "$work/long$lines" "$work/long$lines.pl" >/dev/null 2>&1
done
for program in "$build/snapwick -help" "$work/hello" "$work/long5000" "$work/long20000"; do
  $program >/dev/null || true     # the warm runs find everything unpacked
done
sleep 3                          # settled files get their digest recorded
for program in "$build/snapwick -help" "$work/hello" "$work/long5000" "$work/long20000"; do
  $program >/dev/null || true
done

warm="$build/snapwick -help"
cold="env TMPDIR=$work/cold $build/snapwick -help"
plain="perl app/script/snapwick.pl -help"
hello="$work/hello"
cold_hello="env TMPDIR=$work/cold $work/hello"
plain_hello="perl $work/hello.pl"
packing="$build/mox -q -B -O$work/packed $build/snapwick.mox"

# Thirty rounds; in each, every command runs once to warm up and then once
# timed, one after the other. The machine's speed drifts from one second to
# the next (plain perl's run took anywhere from 17 to 29 ms within one run
# of this script), so a ratio is taken within each round, between runs a
# few milliseconds apart, and the median of these ratios is given beside
# the ratio of the medians.
for round in $(seq 30); do
  hyperfine -N -i --warmup 1 --runs 1 --export-json "$work/round$round.json" \
    --prepare true --prepare true --prepare "rm -rf $work/cold/mox-$(id -un)" --prepare true --prepare true \
    --prepare "rm -rf $work/cold/mox-$(id -un)" \
    -n warm "$warm" -n plain "$plain" -n cold "$cold" -n hello "$hello" -n plain_hello "$plain_hello" \
    --prepare true --prepare true --prepare true --prepare true \
    -n cold_hello "$cold_hello" -n long5000 "$work/long5000" -n plain5000 "perl $work/long5000.pl" \
    -n long20000 "$work/long20000" -n plain20000 "perl $work/long20000.pl" >/dev/null 2>&1
done
hyperfine -N --runs 10 --export-json "$work/pack.json" -n packing "$packing" >/dev/null

peak() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -1; }
echo "$(peak $warm) $(peak $plain) $(peak $hello) $(peak $plain_hello)" > "$work/peak"

perl -MJSON::PP -e '
  my $peak_file = pop @ARGV;
  my (%times, @rounds);
  for my $f (@ARGV) {
    my $r = decode_json(do { local $/; open my $h, "<", $f; <$h> })->{results};
    my %round = map { $_->{command} => $_->{times}[0] * 1000 } @$r;
    push @rounds, \%round if $f =~ /round/;
    push @{ $times{ $_->{command} } }, map { $_ * 1000 } @{ $_->{times} } for @$r;
  }
  sub median { my @v = sort { $a <=> $b } @_; @v % 2 ? $v[$#v / 2] : ($v[@v / 2 - 1] + $v[@v / 2]) / 2 }
  my %median = map { $_ => median(@{ $times{$_} }) } keys %times;
  my %peak;
  @peak{qw(warm plain hello plain_hello)} = split " ", do { local $/; open my $h, "<", $peak_file; <$h> };
  printf "%-40s %10s %12s\n", "run (30 runs; packing 10)", "median ms", "peak RSS KB";
  for (["packed snapwick -help, warm", "warm"], ["packed snapwick -help, cold", "cold"],
       ["perl snapwick.pl -help", "plain"], ["packed hello-world, warm", "hello"],
       ["packed hello-world, cold", "cold_hello"], ["perl hello.pl", "plain_hello"],
       ["packed 5,000 lines, warm", "long5000"], ["perl, 5,000 lines", "plain5000"],
       ["packed 20,000 lines, warm", "long20000"], ["perl, 20,000 lines", "plain20000"],
       ["packing build/snapwick.mox with -B", "packing"]) {
    printf "%-40s %10.1f %12s\n", $_->[0], $median{ $_->[1] }, $peak{ $_->[1] } // "";
  }
  print "\n                          ratio per round  ratio of medians\n";
  for (["warm / plain:", "warm", "plain", "1.12"], ["cold / plain:", "cold", "plain", "1.4"],
       ["hello warm / perl hello:", "hello", "plain_hello", "1.4"],
       ["hello cold / perl hello:", "cold_hello", "plain_hello", "3"],
       ["5,000 lines / perl:", "long5000", "plain5000", "1.05"],
       ["20,000 lines / perl:", "long20000", "plain20000", "1.05"]) {
    my ($label, $a, $b, $target) = @$_;
    printf "%-25s %15.2fx %16.2fx  (target <= %s)\n", $label,
      median(map { $_->{$a} / $_->{$b} } @rounds), $median{$a} / $median{$b}, $target;
  }
  printf "%-25s %15s %16.2fx  (target <= 1.2)\n", "peak RSS warm / plain:", "", $peak{warm} / $peak{plain};
' "$work"/round*.json "$work/pack.json" "$work/peak"

# Instructions executed (callgrind), stable where times are not: each warm
# packed program (one process: the launcher, binding the interpreter
# library's references at once, and the host) against its plain run.
instructions() {
  valgrind --tool=callgrind --trace-children=yes --callgrind-out-file=/dev/null "$@" 2>&1 >/dev/null |
    sed -n 's/.*Collected : \([0-9]*\).*/\1/p' | tail -1
}
# System calls (strace -c) and the dynamic loader's symbol lookups (its
# bindings report) of the warm packed hello-world against perl hello.pl.
calls() { strace -f -c -o "$work/calls" "$@" >/dev/null 2>&1; awk '$NF == "total" { print $4 }' "$work/calls"; }
lookups() { LD_DEBUG=bindings "$@" 2>&1 >/dev/null | grep -c 'binding file'; }
ratio() { awk "BEGIN { printf \"%.2fx\", $1 / $2 }"; }
if command -v valgrind >/dev/null; then
  echo
  printf "%-34s %14s %14s %8s\n" "instructions, warm" "packed" "plain" "ratio"
  for pair in "hello-world|$hello|$plain_hello" "snapwick -help|$warm|$plain" \
      "5,000 lines|$work/long5000|perl $work/long5000.pl" "20,000 lines|$work/long20000|perl $work/long20000.pl"; do
    label=${pair%%|*}; rest=${pair#*|}
    packed_ir=$(instructions ${rest%%|*}); plain_ir=$(instructions ${rest#*|})
    printf "%-34s %14d %14d %8s\n" "$label" "$packed_ir" "$plain_ir" "$(ratio "$packed_ir" "$plain_ir")"
  done
fi
if command -v strace >/dev/null; then
  packed_calls=$(calls $hello); plain_calls=$(calls $plain_hello)
  packed_lookups=$(lookups $hello); plain_lookups=$(lookups $plain_hello)
  printf "%-34s %14d %14d %8s\n" "system calls, hello-world warm" "$packed_calls" "$plain_calls" \
    "$(ratio "$packed_calls" "$plain_calls")"
  printf "%-34s %14d %14d %8s\n" "symbol lookups, hello-world warm" "$packed_lookups" "$plain_lookups" \
    "$(ratio "$packed_lookups" "$plain_lookups")"
fi
