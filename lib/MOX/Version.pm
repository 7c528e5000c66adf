package MOX::Version;
# The version of mox: its commands' --version and the build's project
# version (CMakeLists.txt reads it from here).
our $VERSION = '0.7.0';

1;
