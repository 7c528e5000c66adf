package MOX::NewFile;
# New files and trees of the private directory, written under a temporary
# name of this process ("NAME.<pid>.partial") and renamed into place once
# complete, so that no other process reads a half-written one. Writers do
# not lock: each writes its own, and the first rename wins. A host does it
# natively (myldr/new_file.cpp); this is the same where none runs. The
# tools' outputs, which no host writes, are new files too (write_output).
# The bootstrap loads it on first runs, so it loads no pragma (the module
# hook may not be in place).

sub partial_name { my ($path) = @_; "$path.$$.partial" }

# Writes $content to a new file at $path, with the permissions $mode (else
# as the umask leaves them), and returns $path; where creating it fails,
# $remake->() makes the directory again and it is tried once more. After a
# failure nothing of it is left; dies naming $who.
sub write_new {
    my ($path, $content, $mode, $who, $remake) = @_;
    my ($error, $not_created) = attempt($path, $content, $mode);
    ($error, $not_created) = attempt($path, $content, $mode) if $not_created && $remake && $remake->();
    die "$who: cannot write $path: $error\n" if defined $error;
    return $path;
}

# Nothing when the file is written; else (the reason, whether it could not
# be created at all).
sub attempt {
    my ($path, $content, $mode) = @_;
    return Internals::MOX::NEW_FILE($path, defined $mode ? $mode : -1, $content) if defined &Internals::MOX::NEW_FILE;
    return write_here($path, $content, $mode);
}

sub write_here {
    my ($path, $content, $mode) = @_;
    my $tmp = partial_name($path);
    unlink $tmp;    # left by an earlier process of this number
    open my $fh, '>', $tmp or return ("$!", 1);
    binmode $fh;
    return if (print $fh $content) && close($fh) && (!defined $mode || chmod $mode, $tmp) && rename($tmp, $path);
    my $error = "$!";
    close $fh;
    unlink $tmp;
    return ($error, 0);
}

# Writes an output of the tools at $path: $write->($handle) prints it into
# a new file beside it, created exclusively under a name of its own (the
# directory may be anyone's), which gets the permissions $mode (else those
# the umask leaves) and is renamed over $path once complete. After a
# failure nothing half-written stands under $path; dies with the reason.
sub write_output {
    my ($path, $mode, $write) = @_;
    require File::Temp;
    my $dir = $path =~ m{\A(.*)/[^/]*\z}s ? (length $1 ? $1 : '/') : '.';
    my ($fh, $partial) = eval { File::Temp::tempfile('.mox-XXXXXX', DIR => $dir) };
    die "Cannot write $path: $!\n" unless $fh;
    binmode $fh;
    my $ok = eval {
        $write->($fh);
        close $fh && chmod(defined $mode ? $mode : 0666 & ~umask, $partial) && rename $partial, $path
            or die "Cannot write $path: $!\n";
        1;
    };
    return $path if $ok;
    my $error = $@;
    unlink $partial;
    die $error;
}

# Puts a symbolic link to $target at $path, in place of what stands there;
# false after a failure.
sub write_new_link {
    my ($target, $path) = @_;
    my $tmp = partial_name($path);
    unlink $tmp;
    return 1 if symlink($target, $tmp) && rename($tmp, $path);
    unlink $tmp;
    return 0;
}

# Builds the directory tree once: where none stands at $tree, $fill->($dir)
# writes one into a new directory of this process (dying where it cannot),
# which then becomes $tree unless another writer's came first. The
# temporary trees that writers gone meanwhile (killed) left are removed,
# and so is one $fill does not finish. Whether a tree stands there now.
sub build_tree_once {
    my ($tree, $fill) = @_;
    return 1 if -d $tree;
    remove_abandoned_partials($tree);
    my $partial = partial_name($tree);
    remove_tree($partial);    # left by an earlier process of this number
    mkdir $partial, 0700 or return -d $tree;
    my $whole = eval { $fill->($partial); 1 };
    rename $partial, $tree if $whole && !-d $tree;
    remove_tree($partial);    # incomplete, or another writer's came first
    return -d $tree;
}

sub remove_abandoned_partials {
    my ($path) = @_;
    my ($dir, $leaf) = $path =~ m{\A(.*)/([^/]+)\z}s or return;
    opendir my $d, $dir or return;
    my @gone = grep { /\A\Q$leaf\E\.(\d+)\.partial\z/ && $1 != $$ && !process_exists($1) } readdir $d;
    closedir $d;
    remove_tree("$dir/$_") for @gone;
}

sub process_exists {
    my ($pid) = @_;
    return 1 if kill 0, $pid;
    require Errno;
    return $! == Errno::EPERM();
}

# Removes a tree without following links; it needs no module (a full disk
# may leave no room for one).
sub remove_tree {
    my ($path) = @_;
    if (-d $path && !-l $path) {
        opendir my $d, $path or return;
        my @entries = grep { $_ ne '.' && $_ ne '..' } readdir $d;
        closedir $d;
        remove_tree("$path/$_") for @entries;
        rmdir $path;
    } else {
        unlink $path;
    }
}

1;
