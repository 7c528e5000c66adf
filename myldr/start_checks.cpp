#include "start_checks.h"

#include <cerrno>
#include <string>

#include "messages.h"
#include "platform.h"

namespace {

// What a start-up holds open at most at once beside the standard streams
// (with fewer, first runs fail): the packed file, read by the launcher and
// by the bootstrap, a file being written, a directory being listed and a
// file the interpreter reads.
constexpr unsigned descriptors_needed = 5;

}  // namespace

bool rights_fit_to_start(const char *progname) {
    if (!plat::runs_with_raised_rights()) return true;
    return report_failure(progname, "refusing to run with raised rights (a set-user-ID or set-group-ID file, or "
                                    "one given capabilities); run it without them");
}

bool descriptors_fit_to_start(const char *progname) {
    if (plat::free_descriptors(descriptors_needed) >= descriptors_needed) return true;
    return report_failure(progname, "too few file descriptors left to start (the limit of open files is " +
                                        std::to_string(plat::descriptor_limit()) + ", " +
                                        std::to_string(descriptors_needed) + " must be free)",
                          EMFILE);
}
