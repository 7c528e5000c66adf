#include "cleanup.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "env_store.h"
#include "paths.h"
#include "platform.h"

namespace {

constexpr int delete_attempts = 11;

void remove_file_releasing(const char *full_path, const char *name) {
    void *library = plat::loaded_library(name);
    for (int attempt = 1; !plat::remove_file(full_path) && attempt < delete_attempts; ++attempt)
        if (library) plat::release_library(library);
}

}  // namespace

// The entries are read and the listing closed before any is removed: a
// tree of any depth takes one descriptor at a time (a process may have few
// left).
void remove_tree(const char *path, bool recursive) {
    if (!path || !*path) return;
    plat::dir_listing *listing = plat::list_open(path);
    if (!listing) return;
    std::vector<std::pair<std::string, bool>> entries;  // name, whether a directory
    const char *name;
    bool is_dir;
    try {
        while (plat::list_next(listing, &name, &is_dir))
            if (strcmp(name, ".") != 0 && strcmp(name, "..") != 0) entries.emplace_back(name, is_dir);
    } catch (const std::bad_alloc &) {
        // removal is done as far as it can be
    }
    plat::list_close(listing);
    try {
        for (const auto &entry : entries) {
            const std::string full = std::string(path) + plat::dir_sep + entry.first;
            if (!entry.second) remove_file_releasing(full.c_str(), entry.first.c_str());
            else if (recursive) remove_tree(full.c_str(), true);
        }
    } catch (const std::bad_alloc &) {
    }
    plat::remove_dir(path);
}

void cleanup_private_dir(const char *path) {
    char *head = path_head(path);
    if (!head) return;
    const char *tail = path_tail(head);
    if (clean_requested() && path && *path && strncmp(tail, "mox-", 4) == 0) {
        char *user_dir = strdup(head);
        remove_tree(path, true);
        if (user_dir) remove_tree(user_dir, false);
        free(user_dir);
    }
}
