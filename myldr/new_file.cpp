#include "new_file.h"

#include <cerrno>
#include <cstdio>
#include <string>

#include "platform.h"

new_file_result write_new_file(const char *path, unsigned mode, const std::function<bool(int fd)> &fill) {
    char suffix[32];
    snprintf(suffix, sizeof suffix, ".%u.partial", plat::process_id());
    const std::string partial = std::string(path) + suffix;
    plat::remove_file(partial.c_str());  // left by an earlier process of this number
    const bool as_umask_leaves = mode == umask_mode;
    int fd = plat::create_new_file(partial.c_str(), as_umask_leaves ? 0666 : mode);
    if (fd < 0) return new_file_result::not_created;
    if (!as_umask_leaves) plat::set_mode(partial.c_str(), mode);  // whatever the umask
    bool written = fill(fd);
    int err = plat::last_error();
    plat::close_fd(fd);
    if (written && plat::rename_file(partial.c_str(), path)) return new_file_result::written;
    if (written) err = plat::last_error();
    plat::remove_file(partial.c_str());
    errno = err;
    return new_file_result::not_written;
}

new_file_result write_new_file(const char *path, unsigned mode, const std::string &content) {
    return write_new_file(path, mode, [&content](int fd) {
        return plat::write_bytes(fd, content.data(), content.size()) == long(content.size());
    });
}
