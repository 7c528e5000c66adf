# Sourced by the build scripts: the Debian archive this machine's own
# package sources name.
machine_mirror() {
  { sed -n 's/^URIs: *//p' /etc/apt/sources.list.d/*.sources 2>/dev/null
    sed -n 's/^deb  *\(\[[^]]*\] *\)\{0,1\}\([^ ]*\).*/\2/p' /etc/apt/sources.list 2>/dev/null; } |
    tr ' ' '\n' | grep -v -e security -e '^$' | head -n 1
}
