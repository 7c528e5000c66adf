// The native stages' one form of failure message: "PROGRAM: WHAT -
// aborting." and, with an error number, "PROGRAM: WHAT - aborting with N."
#pragma once

#include <string>

std::string failure_message(const char *progname, const std::string &what, int err = 0);

// Prints the message on standard error; false, for callers that fail with it.
bool report_failure(const char *progname, const std::string &what, int err = 0);
