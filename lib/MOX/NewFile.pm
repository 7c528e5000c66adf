package MOX::NewFile;
# New files of the private directory, written under a temporary name
# ("NAME.<pid>.partial") and renamed into place once complete, so that no
# other process reads a half-written file. The bootstrap loads it on first
# runs, so it loads no pragma (the module hook may not be in place).

my %partial;    # [temporary name, path], by handle

# A handle writing the new file for $path (opened with $how, '>' by
# default); where opening fails, $remake->() makes the directory again and
# it is tried once more. Dies naming $who.
sub open_new {
    my ($path, $who, $remake, $how) = @_;
    my $tmp = "$path.$$.partial";
    my $fh;
    open $fh, $how || '>', $tmp or ($remake && $remake->() && open $fh, $how || '>', $tmp)
        or die "$who: cannot write $path: $!\n";
    binmode $fh;
    $partial{$fh} = [$tmp, $path];
    return $fh;
}

# Whether a handle is one of open_new's that is not yet in place.
sub is_new { my ($fh) = @_; exists $partial{$fh} }

# Puts the new file in place (with the permissions $mode when given) and
# returns its path; after a failure nothing of it is left.
sub commit {
    my ($fh, $who, $mode) = @_;
    my ($tmp, $path) = @{ delete $partial{$fh} };
    return $path if close($fh) && (!defined $mode || chmod $mode, $tmp) && rename($tmp, $path);
    my $error = "$!";
    unlink $tmp;
    die "$who: cannot write $path: $error\n";
}

# Gives a new file up.
sub discard {
    my ($fh) = @_;
    my $names = delete $partial{$fh};
    close $fh;
    unlink $names->[0] if $names;
}

1;
