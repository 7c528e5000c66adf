# mox-start: member script/snapwick.pl
# The archive's entry script: runs the application member of the same archive.
my $zip = $MOX::LibCache{ MOX::protocol('MOX_PROGNAME') };
unless ($zip) {
    require Archive::Zip;
    $zip = Archive::Zip->new;
    $zip = undef unless $zip->read($0) == Archive::Zip::AZ_OK();
}
my $member = eval { $zip->memberNamed('script/snapwick.pl') };
die "Can't open perl script \"script/snapwick.pl\": No such file or directory (" . (defined $zip ? $zip : '') . ")"
    unless $member;
MOX::_run_member($member, 1);
