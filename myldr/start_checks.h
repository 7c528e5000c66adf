// What a native stage checks before it does anything else.
#pragma once

// False, after saying why, when the process runs with rights its caller
// lacks (a set-user-ID or set-group-ID file: the caller's environment and
// files would run code with them). Reads no environment variable.
bool rights_fit_to_start(const char *progname);

// False, after saying why, when too few descriptors are left for the
// start-up, which would otherwise fail later with a message that hides the
// cause.
bool descriptors_fit_to_start(const char *progname);

// False, after saying which version it needs, when the system's C library is
// older than needed ("2.17"; empty: nothing known), in place of the dynamic
// loader's version errors.
bool c_library_new_enough(const char *progname, const char *needed);
