// New files written under a temporary name ("PATH.<pid>.partial") and
// renamed into place once complete, so that no other process sees a
// half-written one.
#pragma once

#include <functional>
#include <string>

enum class new_file_result { written, not_created, not_written };

// The mode a new file gets from the umask (0666 less it), as open() gives
// it; every other mode is set whatever the umask.
constexpr unsigned umask_mode = 010000000;

// Creates the temporary file with the permissions mode, lets fill write it,
// and renames it to path; after a failure (errno says why) nothing of it is
// left.
new_file_result write_new_file(const char *path, unsigned mode, const std::function<bool(int fd)> &fill);
// The same with the file's whole content given.
new_file_result write_new_file(const char *path, unsigned mode, const std::string &content);
