#!/bin/sh
# First runs against `tar -x` of the same tree, measured side by side in one
# run: a packed hello-world carrying 2, 10, 50 and 200 MB of data files
# (-a; one of half the size, the rest up to 4 MB each), run cold (a fresh base directory each run), against tar extracting
# the same files into a fresh directory. The cost per MB is the cold run's
# time less the cold hello-world's, against tar's less tar's of an empty
# tree; and the peak memory of each first run. Medians of rounds taken in
# turns (MOX_BENCH_ROUNDS, 10).
set -e
cd "$(dirname "$0")/.."
rounds=${MOX_BENCH_ROUNDS:-10}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
unset PERL5LIB MOX_GLOBAL_CLEAN MOX_GLOBAL_TEMP
printf 'print "hello, world\\n";\n' > "$work/hello.pl"
tools/mox-pack -o "$work/hello" "$work/hello.pl" >/dev/null 2>&1
mkdir "$work/empty"
tar -cf "$work/empty.tar" -C "$work" empty
sizes="2 10 50 200"
# Data files: one of half the size, the rest in files of up to 4 MB; lines
# of pseudo-random hexadecimal digits, which deflate halves.
for mb in $sizes; do
  mkdir "$work/data$mb"
  perl -e '
    my ($dir, $mb) = @ARGV;
    my $x = $mb;
    my @sizes = ($mb / 2);
    for (my $left = $mb / 2; $left > 0; $left -= 4) { push @sizes, $left < 4 ? $left : 4 }
    for my $i (0 .. $#sizes) {
      open my $f, ">", "$dir/file$i.dat" or die;
      for (1 .. $sizes[$i] * 1048576 / 17) {
        $x = ($x * 1103515245 + 12345) % 2147483648;
        printf $f "%08x%08x\n", $x, $_;
      }
    }' "$work/data$mb" "$mb"
  tar -cf "$work/data$mb.tar" -C "$work" "data$mb"
  tools/mox-pack -o "$work/packed$mb" -a "$work/data$mb=data" "$work/hello.pl" >/dev/null 2>&1
done

cold() { echo "env TMPDIR=$work/cold $1"; }
printf 'rm -rf %s/cold %s/out; mkdir -p %s/cold %s/out\n' "$work" "$work" "$work" "$work" > "$work/fresh.sh"
fresh="sh $work/fresh.sh"
for round in $(seq "$rounds"); do
  set -- -n hello "$(cold "$work/hello")" -n tar0 "tar -xf $work/empty.tar -C $work/out"
  prepares="--prepare \"$fresh\" --prepare \"$fresh\""
  for mb in $sizes; do
    set -- "$@" -n "packed$mb" "$(cold "$work/packed$mb")" -n "tar$mb" "tar -xf $work/data$mb.tar -C $work/out"
    prepares="$prepares --prepare \"$fresh\" --prepare \"$fresh\""
  done
  eval hyperfine -N -i --runs 1 --export-json "$work/round$round.json" $prepares '"$@"' >/dev/null
done

peak() { $fresh; /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -1; }
for mb in $sizes; do echo "$mb $(peak env TMPDIR="$work/cold" "$work/packed$mb")"; done > "$work/peak"
echo "0 $(peak env TMPDIR="$work/cold" "$work/hello")" >> "$work/peak"

perl -MJSON::PP -e '
  my ($peak_file, @files) = @ARGV;
  my %times;
  for my $f (@files) {
    my $r = decode_json(do { local $/; open my $h, "<", $f; <$h> })->{results};
    push @{ $times{ $_->{command} } }, $_->{times}[0] * 1000 for @$r;
  }
  sub median { my @v = sort { $a <=> $b } @_; @v % 2 ? $v[$#v / 2] : ($v[@v / 2 - 1] + $v[@v / 2]) / 2 }
  my %m = map { $_ => median(@{ $times{$_} }) } keys %times;
  my %peak = map { split " " } do { open my $h, "<", $peak_file; <$h> };
  printf "cold hello-world: %.1f ms, peak RSS %d KB; tar -x of an empty tree: %.1f ms\n\n", $m{hello}, $peak{0}, $m{tar0};
  printf "%-8s %10s %10s %12s %12s %9s %14s\n", "data MB", "cold ms", "tar -x ms", "cold ms/MB", "tar ms/MB", "ratio", "peak RSS KB";
  for my $mb (2, 10, 50, 200) {
    my ($cold, $tar) = (($m{"packed$mb"} - $m{hello}) / $mb, ($m{"tar$mb"} - $m{tar0}) / $mb);
    printf "%-8d %10.1f %10.1f %12.2f %12.2f %8.2fx %14d\n", $mb, $m{"packed$mb"}, $m{"tar$mb"}, $cold, $tar,
      $cold / $tar, $peak{$mb};
  }
  print "\ntargets: cold ms/MB <= 1.2x tar -x; peak RSS <= 65536 KB at 200 MB\n";
' "$work/peak" "$work"/round*.json
