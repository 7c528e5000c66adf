package MOX::Boot::Writing;
# The bootstrap's writing of the private directory's files on first runs and
# in clean mode: new files (MOX::NewFile), and the directory made again
# where something removed it. The bootstrap requires it where it writes
# (boot_part). It loads no pragma: it may be compiled before the module
# hook is in place, or while the hook serves one.

my $anonymous_copies = 0;    # clean mode's anonymous module copies, for their names

# Something removed the private directory while we run: it is made again.
sub remake_private_dir { require MOX::Cache; MOX::Cache::remake_private_dir($__mox_pl::mox_temp) }

# Writes a record's copy at $path as a new file (MOX::NewFile; its content
# checked as it is read), with the permissions $mode when given; after a
# failure (a damaged record) nothing of it is left.
sub write_record {
    my ($path, $entry, $mode) = @_;
    my $content = __mox_pl::record_bytes($entry);
    __mox_pl::load_own_module('MOX/NewFile.pm');
    MOX::NewFile::write_new($path, $content, $mode, $__mox_pl::progname, \&remake_private_dir);
}

# Clean mode's copy of a module record: made in the process directory,
# whatever TMPDIR says, and unlinked at once.
sub anonymous_copy {
    my ($entry) = @_;
    my $name = "$__mox_pl::mox_temp/.record-$$-" . ++$anonymous_copies;
    open my $tmp, '+>', $name or (remake_private_dir() && open $tmp, '+>', $name)
        or die "$__mox_pl::progname: cannot write $name: $!\n";
    unlink $name;
    binmode $tmp;
    print $tmp __mox_pl::record_bytes($entry);
    seek $tmp, 0, 0;
    return $tmp;
}

1;
