// The native stages' one form of failure message: "PROGRAM: WHAT -
// aborting." and, with an error number, "PROGRAM: WHAT - aborting with N."
// followed by a line with the system's text and, where the cause is known,
// what to do about it.
#pragma once

#include <string>

// The system's text for the error and, where known, what to do; path is the
// file or directory concerned (nullptr when none).
std::string error_explanation(int err, const char *path = nullptr);

std::string failure_message(const char *progname, const std::string &what, int err = 0, const char *path = nullptr);

// Prints the message on standard error; false, for callers that fail with it.
bool report_failure(const char *progname, const std::string &what, int err = 0, const char *path = nullptr);
