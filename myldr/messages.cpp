#include "messages.h"

#include <cstdio>

std::string failure_message(const char *progname, const std::string &what, int err) {
    std::string text = std::string(progname) + ": " + what + " - aborting";
    if (err) text += " with " + std::to_string(err);
    return text + ".\n";
}

bool report_failure(const char *progname, const std::string &what, int err) {
    fputs(failure_message(progname, what, err).c_str(), stderr);
    return false;
}
