// New files and trees of the private directory, written under a temporary
// name of the writing process (partial_name) and renamed into place once
// complete, so that no other process sees a half-written one. Writers do
// not lock: each writes its own, and the first rename wins.
#pragma once

#include <functional>
#include <string>

enum class new_file_result { written, not_created, not_written };

// The mode a new file gets from the umask (0666 less it), as open() gives
// it; every other mode is set whatever the umask.
constexpr unsigned umask_mode = 010000000;

// The temporary name of this process for path: "PATH.<pid>.partial".
std::string partial_name(const std::string &path);

// Creates the temporary file with the permissions mode, lets fill write it,
// and renames it to path; after a failure (errno says why) nothing of it is
// left.
new_file_result write_new_file(const char *path, unsigned mode, const std::function<bool(int fd)> &fill);
// The same with the file's whole content given.
new_file_result write_new_file(const char *path, unsigned mode, const std::string &content);

// Puts a symbolic link to target at path, in place of what stands there.
bool write_new_link(const char *target, const char *path);

// The directory built is renamed to tree unless a tree stands there (another
// writer's came first); what is not put in place is removed, and so are the
// temporary trees that writers gone meanwhile (killed) left. Whether a tree
// stands there now.
bool put_tree_in_place(const std::string &built, const std::string &tree);

// Builds the directory tree once: where none stands there, fill writes one
// into a new directory of this process, which then becomes tree
// (put_tree_in_place). Temporary trees of writers gone are removed first
// (they may hold the room fill needs); a tree fill does not finish is
// removed too. Whether a tree stands there now.
bool build_tree_once(const std::string &tree, const std::function<bool(const std::string &dir)> &fill);
