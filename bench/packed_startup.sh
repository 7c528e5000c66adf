#!/bin/sh
# Start-up of the packed snapwick ("-help", warm and cold) against the plain
# interpreter running the script, and against the interpreter with the
# bootstrap's module set preloaded; the time to pack; peak memory of each.
set -e
cd "$(dirname "$0")/.."
build=$(realpath "${MOX_BUILD_DIR:-build}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export TMPDIR="$work/warm"
mkdir -p "$TMPDIR" "$work/cold"
unset PERL5LIB MOX_GLOBAL_CLEAN MOX_GLOBAL_TEMP
"$build/snapwick" -help >/dev/null || true   # the warm runs find everything unpacked

preload="-Ilib"
for m in lib DynaLoader integer strict warnings vars Carp Carp::Heavy Exporter::Heavy Exporter Fcntl Cwd \
         File::Temp File::Spec XSLoader Config IO::Handle IO::File Compress::Zlib Archive::Zip \
         MOX MOX::Heavy MOX::Dist MOX::Filter::PodStrip; do
  preload="$preload -M$m"
done

warm="$build/snapwick -help"
cold="env TMPDIR=$work/cold $build/snapwick -help"
plain="perl app/script/snapwick.pl -help"
loaded="perl $preload app/script/snapwick.pl -help"
packing="$build/mox -q -B -O$work/packed $build/snapwick.mox"

hyperfine -N -i --warmup 5 --runs 40 --export-json "$work/start.json" \
  -n warm "$warm" -n plain "$plain" -n preloaded "$loaded" >/dev/null
hyperfine -N -i --runs 20 --prepare "rm -rf $work/cold/mox-$(id -un)" --export-json "$work/cold.json" \
  -n cold "$cold" >/dev/null
hyperfine -N --runs 10 --export-json "$work/pack.json" -n packing "$packing" >/dev/null

peak() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -1; }
rm -rf "$work/cold/mox-$(id -un)"
echo "peak $(peak $warm) $(peak $cold) $(peak $plain) $(peak $loaded) $(peak $packing)" > "$work/peak"

perl -MJSON::PP -e '
  my %mean;
  for my $f (@ARGV[0 .. 2]) {
    my $r = decode_json(do { local $/; open my $h, "<", $f; <$h> })->{results};
    $mean{ $_->{command} } = $_->{mean} * 1000 for @$r;
  }
  my @peak = split " ", do { local $/; open my $h, "<", $ARGV[3]; <$h> };
  shift @peak;
  my @rows = (["packed snapwick -help, warm", "warm"], ["packed snapwick -help, cold", "cold"],
              ["perl snapwick.pl -help", "plain"], ["perl, bootstrap modules preloaded", "preloaded"],
              ["packing build/snapwick.mox with -B", "packing"]);
  printf "%-38s %10s %12s\n", "run", "mean ms", "peak RSS KB";
  printf "%-38s %10.1f %12d\n", $rows[$_][0], $mean{ $rows[$_][1] }, $peak[$_] for 0 .. $#rows;
  printf "\nwarm / plain:     %.2fx (target <= 2.0)\nwarm / preloaded: %.2fx (target <= 1.25)\n",
    $mean{warm} / $mean{plain}, $mean{warm} / $mean{preloaded};
' "$work/start.json" "$work/cold.json" "$work/pack.json" "$work/peak"
