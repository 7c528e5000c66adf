#include "messages.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform.h"

namespace {

const char *what_to_do(int err, const char *path) {
    switch (err) {
        case EACCES:
        case EPERM:
            if (path && plat::on_noexec_mount(path))
                return "its file system is mounted noexec, where libraries and programs cannot run: set "
                       "MOX_GLOBAL_TEMP to a directory on a file system mounted without noexec";
            return "set MOX_GLOBAL_TEMP to a directory you can write";
        case ENOSPC:
#ifdef EDQUOT
        case EDQUOT:
#endif
            return "make room there, or set MOX_GLOBAL_TEMP to a directory on a file system with room";
        case EROFS: return "set MOX_GLOBAL_TEMP to a directory on a writable file system";
        case ENOTDIR: return "a part of the path is a file, not a directory: set MOX_GLOBAL_TEMP to a directory";
        case ENAMETOOLONG: return "set MOX_GLOBAL_TEMP to a directory of a shorter path";
        case EMFILE:
        case ENFILE: return "raise the limit of open files (ulimit -n)";
        case ENOMEM: return "raise the memory limit (ulimit -v) or free memory";
        default: return nullptr;
    }
}

}  // namespace

std::string error_explanation(int err, const char *path) {
    std::string text = strerror(err);
    if (const char *hint = what_to_do(err, path)) text = text + "; " + hint;
    return text;
}

std::string failure_message(const char *progname, const std::string &what, int err, const char *path) {
    std::string text = std::string(progname) + ": " + what + " - aborting";
    if (!err) return text + ".\n";
    return text + " with " + std::to_string(err) + ".\n" + progname + ": " + error_explanation(err, path) + ".\n";
}

bool report_failure(const char *progname, const std::string &what, int err, const char *path) {
    fputs(failure_message(progname, what, err, path).c_str(), stderr);
    return false;
}
