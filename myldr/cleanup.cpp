#include "cleanup.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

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

void remove_tree(const char *path, bool recursive) {
    if (!path || !*path) return;
    plat::dir_listing *listing = plat::list_open(path);
    if (!listing) return;
    const char *name;
    bool is_dir;
    while (plat::list_next(listing, &name, &is_dir)) {
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
        size_t n = strlen(path) + strlen(name) + 2;
        char *full = static_cast<char *>(malloc(n));
        if (!full) break;  // removal is done as far as it can be
        snprintf(full, n, "%s%c%s", path, plat::dir_sep, name);
        if (is_dir) {
            if (recursive) remove_tree(full, true);
        } else {
            remove_file_releasing(full, name);
        }
        free(full);
    }
    plat::list_close(listing);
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
