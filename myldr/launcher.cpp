#include "launcher.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cleanup.h"
#include "env_store.h"
#include "mktmpdir.h"
#include "paths.h"
#include "platform.h"

namespace {

constexpr int exit_failure_status = 2;

char *joined(const char *dir, const char *name) {
    size_t n = strlen(dir) + strlen(name) + 2;
    char *path = static_cast<char *>(malloc(n));
    snprintf(path, n, "%s/%s", dir, name);
    return path;
}

bool fail(const char *progname, const char *what, const char *path, const char *partial) {
    int err = plat::last_error();
    if (partial) plat::remove_file(partial);
    fprintf(stderr, "%s: %s %s failed - aborting with %i.\n", progname, what, path, err);
    return false;
}

void publish_arguments(int argc, char **argv) {
    char text[32];
    snprintf(text, sizeof text, "%d", argc);
    env_set("MOX_ARGC", text);
    for (int i = 0; i < argc; ++i) {
        snprintf(text, sizeof text, "MOX_ARGV_%i", i);
        env_set(text, argv[i]);
    }
    env_set("MOX_SPAWNED", "1");
}

}  // namespace

bool write_embedded_file(const char *progname, const char *dir, const char *name, const embedded_file &file,
                         char **target) {
    *target = joined(dir, name);
    unsigned long long total = 0;
    for (unsigned i = 0; i < file.count; ++i) total += file.chunks[i].length;
    if (plat::regular_file_size(*target) == (long long)total) return true;
    char suffix[32];
    snprintf(suffix, sizeof suffix, ".%u.partial", plat::process_id());
    char *partial = static_cast<char *>(malloc(strlen(*target) + sizeof suffix));
    snprintf(partial, strlen(*target) + sizeof suffix, "%s%s", *target, suffix);
    plat::remove_file(partial);  // left by an earlier process of this number
    int fd = plat::create_new_file(partial);
    if (fd < 0) return fail(progname, "creation of", *target, nullptr);
    for (unsigned i = 0; i < file.count; ++i) {
        long written = plat::write_bytes(fd, file.chunks[i].bytes, file.chunks[i].length);
        if (written != long(file.chunks[i].length)) {
            plat::close_fd(fd);
            return fail(progname, "writing", *target, partial);
        }
    }
    plat::close_fd(fd);
    plat::set_mode(partial, 0755);
    if (!plat::rename_file(partial, *target)) return fail(progname, "writing", *target, partial);
    return true;
}

// Creates the private directory (and the user directory above it, when
// something removed them) and writes the two embedded files; *target is the
// host. False after printing the reason.
bool prepare_private_dir(const char *argv0, const char *dir, const char *self, char **target) {
    if (*dir) {
        char *user_dir = path_head(dir);
        if (user_dir && !plat::is_directory(user_dir) && plat::make_dir(user_dir, 0700) == 0) {
            if (const char *reason = plat::unsafe_dir_reason(user_dir)) {
                fprintf(stderr, "%s: refusing to use %s: %s - aborting.\n", argv0, user_dir, reason);
                return false;
            }
        }
        int err = plat::make_dir(dir, 0700);
        if (err != 0 && !plat::is_directory(dir)) {
            fprintf(stderr, "%s: creation of private temporary subdirectory %s failed - aborting with %i.\n",
                    argv0, dir, err);
            return false;
        }
    }
    for (unsigned i = 0; i + 1 < embedded_file_count; ++i)
        if (!write_embedded_file(argv0, dir, embedded_files[i].name, embedded_files[i], target)) return false;
    char *host_dir = joined(dir, host_subdir);
    int err = plat::make_dir(host_dir, 0700);
    if (err != 0 && !plat::is_directory(host_dir)) {
        fprintf(stderr, "%s: creation of %s failed - aborting with %i.\n", argv0, host_dir, err);
        return false;
    }
    // A private directory that holds the running file itself would make the
    // launcher start itself without end.
    if (plat::same_file(joined(host_dir, path_tail(self)), self)) {
        fprintf(stderr, "%s: refusing to use %s: it holds the running executable - aborting.\n", argv0, dir);
        return false;
    }
    return write_embedded_file(argv0, host_dir, path_tail(self), embedded_files[embedded_file_count - 1], target);
}

int launcher_main(int argc, char **argv, const char *clean_slot) {
    env_init(clean_slot);
    if (!make_private_dir(argv)) {
        fprintf(stderr, "%s: %s - aborting.\n", argv[0], private_dir_error());
        return exit_failure_status;
    }
    const char *dir = env_get("MOX_TEMP");
    if (!dir) dir = "";
    const char *self = locate_self(argv[0], copy_of_env("PATH"));
    char *target;
    if (!prepare_private_dir(argv[0], dir, self, &target)) return exit_failure_status;
    publish_arguments(argc, argv);
    // Without cleaning to do afterwards the host takes this process over.
    auto start = clean_requested() ? plat::spawn_and_wait : plat::exec_program;
    int status = start(target, argv, plat::environment());
    // Removed between writing and starting (a cleaner at work): once more.
    if (status == -1 && plat::last_error() == ENOENT) {
        if (!prepare_private_dir(argv[0], dir, self, &target)) return exit_failure_status;
        status = start(target, argv, plat::environment());
    }
    if (status == -1)
        fprintf(stderr, "%s: starting %s failed - aborting with %i.\n", argv[0], target, plat::last_error());
    cleanup_private_dir(dir);
    return status;
}
