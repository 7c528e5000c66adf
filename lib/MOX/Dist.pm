package MOX::Dist;
# Binary module distributions (".mox" archives of a module's build tree).
# The commands are not built yet; each says so.
use strict;
use Exporter 'import';

our $VERSION = '0.06';
our @EXPORT = qw(blib_to_mox install_mox uninstall_mox sign_mox verify_mox);

sub not_yet { die "MOX::Dist: $_[0] is not available in this build\n" }
sub blib_to_mox   { not_yet('blib_to_mox') }
sub install_mox   { not_yet('install_mox') }
sub uninstall_mox { not_yet('uninstall_mox') }
sub sign_mox      { not_yet('sign_mox') }
sub verify_mox    { not_yet('verify_mox') }

1;
