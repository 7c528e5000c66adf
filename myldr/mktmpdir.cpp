#include "mktmpdir.h"

#include <cerrno>
#include <cstdio>
#include <initializer_list>
#include <new>
#include <cstdlib>
#include <cstring>

#include "env_store.h"
#include "paths.h"
#include "platform.h"
#include "threads.h"
#include "digest_cache.h"

namespace {

// The last base directory skipped for being on a noexec mount, for the
// message when none is left.
const char *noexec_base = nullptr;

bool debugging() { return setting_on("MOX_DEBUG"); }

// A base directory that another user could rename entries of, or point
// elsewhere, is skipped like an unwritable one, and so is one on a file
// system mounted noexec, where the libraries cannot be mapped (with
// MOX_DEBUG on, the reason is shown). The base is used by its resolved
// path from then on, so what was checked is what is used.
char *usable_base(const char *dir) {
    if (!dir || !plat::is_directory(dir) || !plat::can_write(dir)) return nullptr;
    char *real = nullptr;
    const char *reason = plat::unsafe_base_reason(dir, &real);
    if (!reason && !real) throw std::bad_alloc();  // no room for its path: not a reason to go elsewhere
    if (!reason && plat::on_noexec_mount(real)) {
        noexec_base = real;
        reason = "its file system is mounted noexec";
    }
    if (!reason) return real;
    if (debugging()) fprintf(stderr, "skipping base directory %s: %s\n", dir, reason);
    return nullptr;
}

// The user's own directories, after the shared ones: the runtime
// directory, then ~/.cache (made where it is missing, as its users do).
char *user_base() {
    if (char *base = usable_base(env_get("XDG_RUNTIME_DIR"))) return base;
    const char *home = env_get("HOME");
    if (!home || !*home) return nullptr;
    char *cache = path_join(home, ".cache");
    if (plat::is_directory(home)) plat::make_dir(cache, 0700);
    return usable_base(cache);
}

char *chosen_base() {
    for (const char *var : {"TMPDIR", "TEMP", "TMP"})
        if (char *base = usable_base(env_get(var))) return base;
    for (const char *fixed : {plat::system_temp_dir(), "."})
        if (char *base = usable_base(fixed)) return base;
    return user_base();
}

void prefix_search_variables(const char *dir) {
    static const char *const names[] = {"LD_LIBRARY_PATH", "LIBPATH", "LIBRARY_PATH", "PATH",
                                        "DYLD_LIBRARY_PATH"};
    for (const char *name : names) {
        const char *old = env_get(name);
        if (old && *old) {
            size_t n = strlen(dir) + strlen(old) + 2;
            char *value = new_storage(n);
            snprintf(value, n, "%s%c%s", dir, plat::list_sep, old);
            env_set(name, value);
        } else {
            env_set(name, dir);
        }
    }
}

char *fail(std::string *error, const std::string &what) {
    *error = what;
    return nullptr;
}

// The hint goes only with a refusal: with too few descriptors or too little
// memory, reading fails for a reason of its own.
char *unreadable(std::string *error, const char *self) {
    const int err = plat::last_error();
    return fail(error, std::string("cannot read ") + self + ": " + strerror(err) +
                           (err == EACCES ? "; a packed executable must be readable by the user who runs it" : ""));
}

// The file's digest, from its record or computed; while it is computed
// the caller's work runs beside it. Where that fails (the work beside it may
// have held the descriptors it needed), it is computed once more alone, on
// this thread, which then holds the reason.
bool file_digest(const char *user_dir, const char *self, char digest[41], void (*while_hashing)(const char *, void *),
                 void *arg) {
    if (recorded_file_digest(user_dir, self, digest)) return true;
    if (!while_hashing) return computed_file_digest(user_dir, self, digest);
    bool ok = false;
    run_beside([&] { ok = computed_file_digest(user_dir, self, digest); }, [&] { while_hashing(user_dir, arg); });
    return ok || computed_file_digest(user_dir, self, digest);
}

}  // namespace

char *user_name_from(const char *login) {
    const char *name = login;
    if (!name) name = env_get("USER");
    if (!name) name = env_get("USERNAME");
    if (!name) {  // no login name: the numeric user id keeps users apart
        char id[24];
        snprintf(id, sizeof id, "%u", plat::user_id());
        return copy_text(id);
    }
    char *copy = copy_text(name);
    for (char *c = copy; *c; ++c) {
        unsigned char u = (unsigned char)*c;
        bool alnum = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9');
        if (!alnum) *c = '_';
    }
    return copy;
}

const char *base_directory() {
    noexec_base = nullptr;
    char *base = chosen_base();
    if (base && debugging()) fprintf(stderr, "using base directory %s\n", base);
    return base;
}

char *make_private_dir(char **argv, std::string *error, void (*while_hashing)(const char *, void *), void *arg) {
    const char *preset = env_get("MOX_TEMP");
    if (env_given(preset)) {  // a directory of the user's choice: its programs are found too
        prefix_search_variables(preset);
        return copy_text(preset);
    }

    char area[plat::path_limit];
    char *user = user_name_from(plat::login_name(area, sizeof area) ? area : nullptr);
    const char *base = base_directory();
    static const char none[] = "no usable temporary directory (tried TMPDIR, TEMP, TMP, /tmp, ., XDG_RUNTIME_DIR and ~/.cache)";
    if (!base && noexec_base)
        return fail(error, std::string(none) + ": " + noexec_base +
                               " is on a file system mounted noexec, where libraries cannot be mapped executable; set "
                               "MOX_GLOBAL_TEMP to a directory on one mounted without noexec");
    if (!base) return fail(error, none);
    // Made absolute: a program that changes directory still finds its files.
    char cwd[plat::path_limit];
    if (!plat::is_absolute(base) && plat::current_dir(cwd, sizeof cwd))
        base = strcmp(base, ".") == 0 ? copy_text(cwd) : path_join(cwd, base);
    size_t n = strlen(base) + strlen(user) + 6;
    char *user_dir = new_storage(n);
    snprintf(user_dir, n, "%s%cmox-%s", base, plat::dir_sep, user);
    // A clean run's watcher removes the emptied per-user directory: where it
    // did so between the creation here and the check, it is made again.
    const char *reason = nullptr;
    for (int attempt = 0; attempt < 3; ++attempt) {
        plat::make_dir(user_dir, 0700);
        reason = plat::unsafe_dir_reason(user_dir);
        if (!reason || plat::exists(user_dir)) break;
    }
    if (reason) return fail(error, std::string("refusing to use ") + user_dir + ": " + reason);

    // The payload is read from the file itself: one that cannot be read
    // (mode 0711, no descriptor left) cannot run.
    char *self = locate_self(argv[0], copy_of_env("PATH"));
    if (!plat::can_read(self)) return unreadable(error, self);
    char *private_dir = nullptr;
    char digest[41];
    if (!clean_requested()) {
        if (!file_digest(user_dir, self, digest, while_hashing, arg)) return unreadable(error, self);
        char name[48];
        snprintf(name, sizeof name, "cache-%s", digest);
        private_dir = path_join(user_dir, name);
    } else {
        env_set("MOX_CLEAN", "1");
        char name[32];
        snprintf(name, sizeof name, "temp-%u", plat::process_id());
        private_dir = path_join(user_dir, name);
    }
    env_set("MOX_TEMP", private_dir);
    prefix_search_variables(private_dir);
    return private_dir;
}

std::string make_private_dir_again(const char *dir, int *err) {
    *err = 0;
    char *user_dir = path_head(dir);
    if (user_dir && !plat::is_directory(user_dir) && plat::make_dir(user_dir, 0700) == 0) {
        if (const char *reason = plat::unsafe_dir_reason(user_dir))
            return std::string("refusing to use ") + user_dir + ": " + reason;
    }
    int made = plat::make_dir(dir, 0700);
    if (made != 0 && !plat::is_directory(dir)) {
        *err = made;
        return std::string("creation of private temporary subdirectory ") + dir + " failed";
    }
    return std::string();
}
