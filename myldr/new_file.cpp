#include "new_file.h"

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "cleanup.h"
#include "platform.h"

namespace {

const char partial_suffix[] = ".partial";

// The process number in a temporary name for the file leaf
// ("LEAF.<pid>.partial"), or 0.
unsigned writer_of(const std::string &name, const std::string &leaf) {
    if (name.compare(0, leaf.size() + 1, leaf + ".") != 0) return 0;
    unsigned pid = 0;
    int used = 0;
    const std::string rest = name.substr(leaf.size() + 1);
    if (sscanf(rest.c_str(), "%u%n", &pid, &used) != 1 || rest.compare(size_t(used), std::string::npos, partial_suffix) != 0)
        return 0;
    return pid;
}

// Removes the temporary names for path that processes gone meanwhile left.
void remove_abandoned_partials(const std::string &path) {
    const size_t cut = path.find_last_of(plat::dir_sep);
    const std::string dir = cut == std::string::npos ? "." : path.substr(0, cut);
    const std::string leaf = cut == std::string::npos ? path : path.substr(cut + 1);
    plat::dir_listing *listing = plat::list_open(dir.c_str());
    if (!listing) return;
    std::vector<std::string> abandoned;
    const char *name;
    bool is_dir;
    while (plat::list_next(listing, &name, &is_dir)) {
        const unsigned pid = writer_of(name, leaf);
        if (pid && pid != plat::process_id() && !plat::process_exists(pid)) abandoned.push_back(name);
    }
    plat::list_close(listing);
    for (const std::string &name : abandoned) remove_tree((dir + plat::dir_sep + name).c_str(), true);
}

}  // namespace

std::string partial_name(const std::string &path) {
    return path + "." + std::to_string(plat::process_id()) + partial_suffix;
}

new_file_result write_new_file(const char *path, unsigned mode, const std::function<bool(int fd)> &fill) {
    const std::string partial = partial_name(path);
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

bool write_new_link(const char *target, const char *path) {
    const std::string partial = partial_name(path);
    plat::remove_file(partial.c_str());
    if (plat::make_symlink(target, partial.c_str()) && plat::rename_file(partial.c_str(), path)) return true;
    plat::remove_file(partial.c_str());
    return false;
}

bool put_tree_in_place(const std::string &built, const std::string &tree) {
    if (plat::is_directory(tree.c_str()) || !plat::rename_file(built.c_str(), tree.c_str()))
        remove_tree(built.c_str(), true);
    remove_abandoned_partials(tree);
    return plat::is_directory(tree.c_str());
}

bool build_tree_once(const std::string &tree, const std::function<bool(const std::string &dir)> &fill) {
    if (plat::is_directory(tree.c_str())) return true;
    remove_abandoned_partials(tree);
    const std::string partial = partial_name(tree);
    remove_tree(partial.c_str(), true);  // left by an earlier process of this number
    if (plat::make_dir(partial.c_str(), 0700) != 0) return plat::is_directory(tree.c_str());
    if (!fill(partial)) {
        remove_tree(partial.c_str(), true);
        return plat::is_directory(tree.c_str());
    }
    return put_tree_in_place(partial, tree);
}
