// The launcher's start-up sequence.
#pragma once
#include "embedded.h"

// The host is written into this subdirectory of the private directory, so
// that its copy neither shadows the program's own name on PATH nor clashes
// with the other files there.
constexpr const char *host_subdir = "host";

// Writes an embedded file as dir/name once: an existing complete copy is
// reused; a new one is written under a temporary name and renamed into
// place, so no running copy ever sees it change. False after printing the
// reason. The built path is stored in *target.
bool write_embedded_file(const char *progname, const char *dir, const char *name, const embedded_file &file,
                         char **target);

int launcher_main(int argc, char **argv, const char *clean_slot);
