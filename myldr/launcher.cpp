#include "launcher.h"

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

// Writes one embedded file into dir; false when it cannot be created or
// written whole (a short file is removed, so nothing half-written is run).
bool extract(const char *progname, const char *dir, const char *name, const embedded_file &file,
             char **target) {
    int fd = open_embedded_target(progname, dir, name, target);
    if (fd == target_failed) return false;
    if (fd == target_already_there) return true;
    unsigned long long total = 0;
    for (unsigned i = 0; i < file.count; ++i) {
        long written = plat::write_bytes(fd, file.chunks[i].bytes, file.chunks[i].length);
        if (written != long(file.chunks[i].length)) {
            int err = plat::last_error();
            plat::close_fd(fd);
            plat::remove_file(*target);
            fprintf(stderr, "%s: writing %s failed - aborting with %i.\n", progname, *target, err);
            return false;
        }
        total += file.chunks[i].length;
    }
    plat::truncate_at(fd, total);  // an older, longer file keeps no tail
    plat::close_fd(fd);
    plat::set_mode(*target, 0755);
    return true;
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

int open_embedded_target(const char *progname, const char *dir, const char *name, char **target) {
    size_t n = strlen(dir) + strlen(name) + 2;
    *target = static_cast<char *>(malloc(n));
    snprintf(*target, n, "%s/%s", dir, name);
    int fd = plat::open_for_write(*target);
    if (fd >= 0) return fd;
    int err = plat::last_error();
    if (plat::exists(*target)) return target_already_there;
    fprintf(stderr, "%s: creation of %s failed - aborting with %i.\n", progname, *target, err);
    return target_failed;
}

int launcher_main(int argc, char **argv, const char *clean_slot) {
    env_init(clean_slot);
    if (!make_private_dir(argv)) {
        fprintf(stderr, "%s: %s - aborting.\n", argv[0], private_dir_error());
        return exit_failure_status;
    }
    const char *dir = env_get("MOX_TEMP");
    if (dir) {
        int err = plat::make_dir(dir, 0700);
        if (err != 0 && !plat::is_directory(dir)) {
            fprintf(stderr, "%s: creation of private temporary subdirectory %s failed - aborting with %i.\n",
                    argv[0], dir, err);
            return exit_failure_status;
        }
    } else {
        dir = "";
    }
    char *target;
    if (!extract(argv[0], dir, embedded_files[0].name, embedded_files[0], &target))
        return exit_failure_status;
    const char *self = locate_self(argv[0], copy_of_env("PATH"));
    if (!extract(argv[0], dir, path_tail(self), embedded_files[1], &target))
        return exit_failure_status;
    publish_arguments(argc, argv);
    int status = plat::spawn_and_wait(target, argv, plat::environment());
    if (status == -1)
        fprintf(stderr, "%s: starting %s failed - aborting with %i.\n", argv[0], target, plat::last_error());
    cleanup_private_dir(dir);
    return status;
}
