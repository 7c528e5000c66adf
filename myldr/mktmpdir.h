// Chooses and names the private temporary directory and puts it in front of
// the library search variables.
#pragma once

#include <string>

// Returns the private directory (fresh storage), or nullptr when no usable
// one exists, with *error saying what failed and why. When the file's
// digest must be computed (a first run), while_hashing (if given) runs
// meanwhile on the calling thread with the per-user directory.
char *make_private_dir(char **argv, std::string *error,
                       void (*while_hashing)(const char *user_dir, void *arg) = nullptr, void *arg = nullptr);

// Makes the private directory where something removed it, with the
// per-user directory above it (checked as when it was chosen). Empty when
// it is there, else what failed, with the system's error in *err.
std::string make_private_dir_again(const char *dir, int *err);

// The login name (or USER, USERNAME, "SYSTEM" when login is nullptr) with
// every character but ASCII letters and digits made "_".
char *user_name_from(const char *login);
// The first usable base directory, or nullptr.
const char *base_directory();
