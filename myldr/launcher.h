// The launcher's start-up sequence.
#pragma once
#include "embedded.h"

constexpr int target_already_there = -2;
constexpr int target_failed = 0;

// Opens dir/name for writing: a descriptor, target_already_there when it
// exists but cannot be opened, or target_failed after printing the message.
// The built path is stored in *target.
int open_embedded_target(const char *progname, const char *dir, const char *name, char **target);

int launcher_main(int argc, char **argv, const char *clean_slot);
