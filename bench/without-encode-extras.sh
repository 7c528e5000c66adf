#!/bin/sh
# Runs a command as on a machine without Debian's extra Encode packages
# (bench/without-encode-extras.sh bench/sizes.sh): their files and their
# package file lists are hidden in a bubblewrap sandbox. A directory that
# holds nothing but their files is covered by an empty tmpfs (so that no
# empty name is left for a directory scan to find), any other file by
# /dev/null.
set -e
packages="libencode-hanextra-perl libencode-jis2k-perl libencode-eucjpms-perl libencode-eucjpascii-perl"
args="--dev-bind / /"
installed=
for p in $packages; do
  dpkg -s "$p" >/dev/null 2>&1 && installed="$installed $p"
done
if [ -n "$installed" ]; then
  # shellcheck disable=SC2086
  args="$args $(dpkg -L $installed | perl -e '
    my @paths = grep { !m{^/usr/share/(doc|man)/} && $_ ne "/." } map { chomp; $_ } <STDIN>;
    my %ours = map { $_ => 1 } grep { -f } @paths;
    # Directories whose files are all ours, topmost first; each hides its tree.
    sub only_ours { my ($d) = @_; opendir my $h, $d or return 0;
      for (grep { !/^\.\.?$/ } readdir $h) { my $p = "$d/$_";
        return 0 unless -l $p ? 0 : -d _ ? only_ours($p) : $ours{$p} }
      1 }
    my @dirs = sort { length $a <=> length $b } grep { -d && !-l && only_ours($_) } @paths;
    my @hidden;
    for my $d (@dirs) { push @hidden, $d unless grep { index("$d/", "$_/") == 0 } @hidden }
    my @files = grep { my $f = $_; !grep { index($f, "$_/") == 0 } @hidden } sort keys %ours;
    print join " ", (map { "--tmpfs $_" } @hidden), (map { "--dev-bind /dev/null $_" } @files);')"
  for p in $installed; do
    for f in /var/lib/dpkg/info/"$p".*; do
      args="$args --dev-bind /dev/null $f"
    done
  done
fi
# shellcheck disable=SC2086
exec bwrap $args "$@"
