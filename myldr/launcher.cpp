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
    if (!write_embedded_file(argv[0], dir, embedded_files[0].name, embedded_files[0], &target))
        return exit_failure_status;
    const char *self = locate_self(argv[0], copy_of_env("PATH"));
    char *host_dir = joined(dir, host_subdir);
    int err = plat::make_dir(host_dir, 0700);
    if (err != 0 && !plat::is_directory(host_dir)) {
        fprintf(stderr, "%s: creation of %s failed - aborting with %i.\n", argv[0], host_dir, err);
        return exit_failure_status;
    }
    // A private directory that holds the running file itself would make the
    // launcher start itself without end.
    char *host = joined(host_dir, path_tail(self));
    if (plat::same_file(host, self)) {
        fprintf(stderr, "%s: refusing to use %s: it holds the running executable - aborting.\n", argv[0], dir);
        return exit_failure_status;
    }
    if (!write_embedded_file(argv[0], host_dir, path_tail(self), embedded_files[1], &target))
        return exit_failure_status;
    publish_arguments(argc, argv);
    int status = plat::spawn_and_wait(target, argv, plat::environment());
    if (status == -1)
        fprintf(stderr, "%s: starting %s failed - aborting with %i.\n", argv[0], target, plat::last_error());
    cleanup_private_dir(dir);
    return status;
}
