package MOX::Boot::Writing;
# The bootstrap's writing of the private directory's files on first runs and
# in clean mode: new files (MOX::NewFile), and the directory made again
# where something removed it. The bootstrap requires it where it writes
# (boot_part). It loads no pragma: it may be compiled before the module
# hook is in place, or while the hook serves one.

my $anonymous_copies = 0;    # clean mode's anonymous module copies, for their names

# Something removed the private directory while we run: it is made again.
sub remake_private_dir { require MOX::Cache; MOX::Cache::remake_private_dir($__mox_pl::mox_temp) }

# A new file of the private directory for $path (see MOX::NewFile).
sub new_private_file {
    my ($path) = @_;
    __mox_pl::load_own_module('MOX/NewFile.pm');
    return MOX::NewFile::open_new($path, $__mox_pl::progname, \&remake_private_dir);
}

# Writes a record's new copy (its content checked as it is read), with the
# permissions $mode when given; after a failure (a damaged record) nothing
# of it is left.
sub write_record {
    my ($out, $entry, $mode) = @_;
    my $content = eval { __mox_pl::record_bytes($entry) };
    unless (defined $content) {
        MOX::NewFile::discard($out);
        die $@;
    }
    print $out $content;
    MOX::NewFile::commit($out, $__mox_pl::progname, $mode);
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
