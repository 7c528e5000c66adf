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
#include "zip_extract.h"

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

// A first run writes the archive's tree while the file's digest, which
// names the private directory, is computed: into a staging directory of
// the per-user directory, moved into place once the name is known.
struct tree_staging {
    const char *self;
    char *dir;  // the staging directory, once a complete tree is in it
};

void stage_archive_tree(const char *user_dir, void *arg) {
    tree_staging &stage = *static_cast<tree_staging *>(arg);
    int fd = plat::open_for_read(stage.self);
    if (fd < 0) return;
    const long long size = plat::open_file_size(fd);
    char trailer[8];
    std::string cd;
    size_t count = 0;
    if (size > 12 && plat::read_bytes_at(fd, trailer, sizeof trailer, size - 8) == long(sizeof trailer) &&
        memcmp(trailer, "\nMOX.pm\n", sizeof trailer) == 0 && read_central_directory(fd, size - 12, cd, count)) {
        char name[32];
        snprintf(name, sizeof name, "stage-%u", plat::process_id());
        char *dir = joined(user_dir, name);
        remove_tree(dir, true);  // left by an earlier process of this number
        char *inc = joined(dir, "inc");
        const auto *entries = reinterpret_cast<const unsigned char *>(cd.data());
        if (plat::make_dir(dir, 0700) == 0 && plat::make_dir(inc, 0700) == 0 &&
            extract_tree(fd, entries, cd.size(), count, inc, std::string(".") + plat::dlext).empty())
            stage.dir = dir;
        else
            remove_tree(dir, true);  // the bootstrap writes the tree, or says what is wrong
    }
    plat::close_fd(fd);
}

// The staged tree becomes dir/inc unless a tree is there already.
void place_staged_tree(tree_staging &stage, const char *dir) {
    if (!stage.dir) return;
    char *inc = joined(dir, "inc");
    if (dir[0] && !plat::is_directory(inc)) plat::rename_file(joined(stage.dir, "inc"), inc);
    remove_tree(stage.dir, true);
    stage.dir = nullptr;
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
    const char *self = locate_self(argv[0], copy_of_env("PATH"));
    tree_staging stage{self, nullptr};
    if (!make_private_dir(argv, stage_archive_tree, &stage)) {
        place_staged_tree(stage, "");
        fprintf(stderr, "%s: %s - aborting.\n", argv[0], private_dir_error());
        return exit_failure_status;
    }
    const char *dir = env_get("MOX_TEMP");
    if (!dir) dir = "";
    char *target;
    bool prepared = prepare_private_dir(argv[0], dir, self, &target);
    place_staged_tree(stage, prepared ? dir : "");
    if (!prepared) return exit_failure_status;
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
