package __mox_pl;
# The bootstrap's writing of the private directory's files on first runs and
# in clean mode: new files (MOX::NewFile), and the directory made again
# where something removed it. Loaded on first call
# (see the bootstrap's AUTOLOAD). It loads no pragma: it may be compiled
# before the module hook is in place, or while the hook serves one.

our ($mox_temp, $progname, $anonymous_copies);

# Something removed the private directory while we run: it is made again.
sub remake_private_dir { require MOX::Cache; MOX::Cache::remake_private_dir($mox_temp) }

# Writes a record's copy at $path as a new file (MOX::NewFile; its content
# checked as it is read), with the permissions $mode when given; after a
# failure (a damaged record) nothing of it is left.
sub write_record {
    my ($path, $entry, $mode) = @_;
    my $content = record_bytes($entry);
    load_own_module('MOX/NewFile.pm');
    MOX::NewFile::write_new($path, $content, $mode, $progname, \&remake_private_dir);
}

# Clean mode's copy of a module record: made in the process directory,
# whatever TMPDIR says, and unlinked at once.
sub anonymous_copy {
    my ($entry) = @_;
    my $name = "$mox_temp/.record-$$-" . ++$anonymous_copies;
    open my $tmp, '+>', $name or (remake_private_dir() && open $tmp, '+>', $name)
        or die "$progname: cannot write $name: $!\n";
    unlink $name;
    binmode $tmp;
    print $tmp record_bytes($entry);
    seek $tmp, 0, 0;
    return $tmp;
}

1;
