#!/bin/sh
# First runs against `tar -x` and `cp -r` of the same tree, measured side by
# side in one run: a packed hello-world carrying 2, 10, 50 and 200 MB of
# data files (-a), run cold (a fresh base directory each run), against tar
# extracting the same files into a fresh directory and cp copying them.
# Two trees of each size: "big", one file of half the size and the rest in
# files of up to 4 MB; "many", files of 256 KB. The cost per MB is the cold
# run's time less the cold hello-world's, against tar's less tar's of an
# empty tree (cp's likewise); and the peak memory of each first run.
# MOX_BENCH_BEFORE=DIR also packs with DIR's tools/mox-pack (another
# checkout, built) and runs those files in the same rounds. Medians of
# rounds taken in turns (MOX_BENCH_ROUNDS, 10).
set -e
cd "$(dirname "$0")/.."
rounds=${MOX_BENCH_ROUNDS:-10}
before=${MOX_BENCH_BEFORE:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
unset PERL5LIB MOX_GLOBAL_CLEAN MOX_GLOBAL_TEMP
printf 'print "hello, world\\n";\n' > "$work/hello.pl"
tools/mox-pack -o "$work/hello" "$work/hello.pl" >/dev/null 2>&1
[ -z "$before" ] || "$before/tools/mox-pack" -o "$work/hello-before" "$work/hello.pl" >/dev/null 2>&1
mkdir "$work/empty"
tar -cf "$work/empty.tar" -C "$work" empty
sizes="2 10 50 200"
trees="big many"
# Lines of pseudo-random hexadecimal digits, which deflate halves.
for tree in $trees; do
  for mb in $sizes; do
    name=$tree$mb
    mkdir "$work/$name"
    perl -e '
      my ($dir, $tree, $mb) = @ARGV;
      my $x = $mb;
      my @sizes;
      if ($tree eq "big") {
        @sizes = ($mb / 2);
        for (my $left = $mb / 2; $left > 0; $left -= 4) { push @sizes, $left < 4 ? $left : 4 }
      } else {
        @sizes = (0.25) x ($mb * 4);
      }
      for my $i (0 .. $#sizes) {
        open my $f, ">", "$dir/file$i.dat" or die;
        for (1 .. $sizes[$i] * 1048576 / 17) {
          $x = ($x * 1103515245 + 12345) % 2147483648;
          printf $f "%08x%08x\n", $x, $_;
        }
      }' "$work/$name" "$tree" "$mb"
    tar -cf "$work/$name.tar" -C "$work" "$name"
    tools/mox-pack -o "$work/packed-$name" -a "$work/$name=data" "$work/hello.pl" >/dev/null 2>&1
    [ -z "$before" ] ||
      "$before/tools/mox-pack" -o "$work/before-$name" -a "$work/$name=data" "$work/hello.pl" >/dev/null 2>&1
  done
done

cold() { echo "env TMPDIR=$work/cold $1"; }
printf 'rm -rf %s/cold %s/out; mkdir -p %s/cold %s/out\n' "$work" "$work" "$work" "$work" > "$work/fresh.sh"
fresh="sh $work/fresh.sh"
for round in $(seq "$rounds"); do
  set -- -n hello "$(cold "$work/hello")" -n tar0 "tar -xf $work/empty.tar -C $work/out" \
    -n cp0 "cp -r $work/empty $work/out"
  prepares="--prepare \"$fresh\" --prepare \"$fresh\" --prepare \"$fresh\""
  if [ -n "$before" ]; then
    set -- "$@" -n hello-before "$(cold "$work/hello-before")"
    prepares="$prepares --prepare \"$fresh\""
  fi
  for tree in $trees; do
    for mb in $sizes; do
      name=$tree$mb
      set -- "$@" -n "packed-$name" "$(cold "$work/packed-$name")" -n "tar-$name" "tar -xf $work/$name.tar -C $work/out" \
        -n "cp-$name" "cp -r $work/$name $work/out"
      prepares="$prepares --prepare \"$fresh\" --prepare \"$fresh\" --prepare \"$fresh\""
      if [ -n "$before" ]; then
        set -- "$@" -n "before-$name" "$(cold "$work/before-$name")"
        prepares="$prepares --prepare \"$fresh\""
      fi
    done
  done
  eval hyperfine -N -i --runs 1 --export-json "$work/round$round.json" $prepares '"$@"' >/dev/null
done

peak() { $fresh; /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -1; }
for tree in $trees; do
  for mb in $sizes; do
    echo "packed-$tree$mb $(peak env TMPDIR="$work/cold" "$work/packed-$tree$mb")"
    [ -z "$before" ] || echo "before-$tree$mb $(peak env TMPDIR="$work/cold" "$work/before-$tree$mb")"
  done
done > "$work/peak"
echo "hello $(peak env TMPDIR="$work/cold" "$work/hello")" >> "$work/peak"
# The archive's part of each packed file: from its first local header to
# its end record (which ends 12 bytes before the file's end).
archive_bytes() {
  perl -e '
    open my $f, "<:raw", $ARGV[0] or die; my $size = -s $f;
    seek $f, $size - 34, 0; read $f, my $end, 22;
    my ($cd_size, $cd_at) = unpack "x12 V V", $end;
    seek $f, $cd_at, 0; read $f, my $cd, $cd_size;
    my ($first, $pos) = ($cd_at, 0);
    while ($pos + 46 <= length $cd) {
      my ($n, $x, $c, $local) = unpack "x28 v v v x8 V", substr($cd, $pos, 46);
      $first = $local if $local < $first;
      $pos += 46 + $n + $x + $c;
    }
    print $size - 12 - $first, "
";' "$1"
}
for tree in $trees; do
  for mb in $sizes; do
    for kind in packed before; do
      [ -e "$work/$kind-$tree$mb" ] && echo "$kind-$tree$mb $(archive_bytes "$work/$kind-$tree$mb")"
    done
  done
done > "$work/size"

perl -MJSON::PP -e '
  my ($peak_file, $size_file, @files) = @ARGV;
  my %times;
  for my $f (@files) {
    my $r = decode_json(do { local $/; open my $h, "<", $f; <$h> })->{results};
    push @{ $times{ $_->{command} } }, $_->{times}[0] * 1000 for @$r;
  }
  sub median { my @v = sort { $a <=> $b } @_; @v % 2 ? $v[$#v / 2] : ($v[@v / 2 - 1] + $v[@v / 2]) / 2 }
  my %m = map { $_ => median(@{ $times{$_} }) } keys %times;
  my %peak = map { split " " } do { open my $h, "<", $peak_file; <$h> };
  my %size = map { split " " } do { open my $h, "<", $size_file; <$h> };
  my $before = exists $m{"hello-before"};
  printf "cold hello-world: %.1f ms, peak RSS %d KB; tar -x of an empty tree: %.1f ms, cp -r: %.1f ms\n",
    $m{hello}, $peak{hello}, $m{tar0}, $m{cp0};
  printf "cold hello-world before: %.1f ms\n", $m{"hello-before"} if $before;
  print "\n";
  printf "%-5s %4s %9s %9s %9s %9s %8s %8s %12s%s\n", "tree", "MB", "cold ms", "tar ms", "ms/MB", "tar ms/MB", "ratio",
    "cp ratio", "peak RSS KB", $before ? sprintf(" %9s %8s %12s %10s", "before ms", "ratio", "peak RSS KB", "archive +B") : "";
  for my $tree (qw(big many)) {
    for my $mb (2, 10, 50, 200) {
      my $n = "$tree$mb";
      my $tar = ($m{"tar-$n"} - $m{tar0}) / $mb;
      my $cp = ($m{"cp-$n"} - $m{cp0}) / $mb;
      my $cold = ($m{"packed-$n"} - $m{hello}) / $mb;
      printf "%-5s %4d %9.1f %9.1f %9.2f %9.2f %7.2fx %7.2fx %12d", $tree, $mb, $m{"packed-$n"}, $m{"tar-$n"}, $cold,
        $tar, $cold / $tar, $cold / $cp, $peak{"packed-$n"};
      printf " %9.1f %7.2fx %12d %10d", $m{"before-$n"}, ($m{"before-$n"} - $m{"hello-before"}) / $mb / $tar,
        $peak{"before-$n"}, $size{"packed-$n"} - $size{"before-$n"} if $before;
      print "\n";
    }
  }
  print "\nratio: cold ms/MB against tar -x ms/MB; cp ratio: against cp -r\n";
  print "targets: cold ms/MB <= 1.2x tar -x; peak RSS <= 65536 KB at 200 MB\n";
' "$work/peak" "$work/size" "$work"/round*.json
