// The digest of the running file without hashing it at every start: a
// per-user record keyed by the file's device, inode, size, modification and
// change times gives the digest of an unchanged file.
#pragma once

// The SHA-1 of path as 40 hex digits, from the record in dir/digests when
// it still matches the file, else computed (and recorded once the file has
// not changed for a while). False when the file cannot be read.
bool cached_file_digest(const char *dir, const char *path, char hex[41]);

// Its two halves: the digest from a record that still matches (false when
// there is none), and the digest computed (and recorded once settled).
bool recorded_file_digest(const char *dir, const char *path, char hex[41]);
bool computed_file_digest(const char *dir, const char *path, char hex[41]);
