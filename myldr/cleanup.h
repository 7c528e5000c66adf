// Removal of the private directory.
#pragma once

// Deletes what it can below path (recursively or one level) and reports
// nothing. Symbolic links are removed as entries and never followed.
void remove_tree(const char *path, bool recursive);

// Removes the private directory and sweeps the user directory above it, when
// cleaning was requested and the parent is a "mox-" directory.
void cleanup_private_dir(const char *path);
