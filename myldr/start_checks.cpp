#include "start_checks.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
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

// Whether version a ("2.31") is at least b; a shorter one reads on as zeros.
static bool version_at_least(const char *a, const char *b) {
    for (;;) {
        char *a_end, *b_end;
        unsigned long x = strtoul(a, &a_end, 10), y = strtoul(b, &b_end, 10);
        if (x != y) return x > y;
        if (*a_end != '.' && *b_end != '.') return true;
        a = *a_end == '.' ? a_end + 1 : a_end;
        b = *b_end == '.' ? b_end + 1 : b_end;
    }
}

bool c_library_new_enough(const char *progname, const char *needed) {
    const char *system = plat::c_library_version();
    if (!system || !needed[0] || version_at_least(system, needed)) return true;
    fprintf(stderr, "%s: this program needs glibc %s or later; this system has %s\n", progname, needed, system);
    return false;
}
