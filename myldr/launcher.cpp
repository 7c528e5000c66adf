#include "launcher.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <algorithm>
#include <functional>
#include <utility>
#include <vector>

#include "cleanup.h"
#include "embedded_frame.h"
#include "env_store.h"
#include "messages.h"
#include "mktmpdir.h"
#include "new_file.h"
#include "paths.h"
#include "payload_format.h"
#include "platform.h"
#include "start_checks.h"
#include "threads.h"
#include "zip_extract.h"

namespace {

constexpr int exit_failure_status = 2;

bool fail(const char *progname, const char *what, const char *path) {
    return report_failure(progname, std::string(what) + " " + path + " failed", plat::last_error(), path);
}

// The arguments go into MOX_ARGC and MOX_ARGV_<n> only where a started
// program may not get its argument vector as given: copied into the
// environment as well, they would halve the longest command line.
void publish_arguments(int argc, char **argv) {
    env_set("MOX_SPAWNED", "1");
    if (plat::child_gets_arguments_verbatim) return;
    char text[32];
    snprintf(text, sizeof text, "%d", argc);
    env_set("MOX_ARGC", text);
    for (int i = 0; i < argc; ++i) {
        snprintf(text, sizeof text, "MOX_ARGV_%i", i);
        env_set(text, argv[i]);
    }
}

long long stored_size(const embedded_file &file) {
    long long total = 0;
    for (unsigned i = 0; i < file.count; ++i) total += (long long)file.chunks[i].length;
    return total;
}

// The part of the file's patch slots that falls into the block of its
// bytes from offset at on.
void lay_slots_over(const embedded_file &file, unsigned long long at, char *block, size_t length) {
    for (unsigned i = 0; i < file.slot_count; ++i) {
        const embedded_slot &slot = file.slots[i];
        const unsigned long long from = std::max(slot.offset, at);
        const unsigned long long to = std::min(slot.offset + slot.length, at + length);
        if (from < to) memcpy(block + (from - at), slot.bytes + (from - slot.offset), size_t(to - from));
    }
}

// Written in pieces of 64 KB: a library written in larger ones is cached in
// larger page groups, of which its mappings then hold more in memory.
constexpr size_t write_piece = 1 << 16;

// Takes a decompressed piece of a file at its offset: 0, or the error.
using piece_taker = std::function<int(const char *piece, size_t length, unsigned long long offset)>;

// One frame of the file from its offset on, decompressed a piece at a time,
// its slots laid over: 0, or the error (EIO when the frame is damaged, its
// checksum fails, or it is not of its length; ENOMEM when memory runs out;
// else take's).
int each_piece(const embedded_file &file, const frame_span &frame, unsigned long long offset, const piece_taker &take) {
    frame_reader reader(file.chunks[0].bytes + frame.at, frame.length);
    std::vector<char> block(write_piece);
    unsigned long long done = 0;
    for (bool whole = false; !whole;) {
        size_t got = 0;
        if (!reader.read(block.data(), block.size(), &got, &whole)) return reader.out_of_memory() ? ENOMEM : EIO;
        if (done + got > frame.content) return EIO;
        lay_slots_over(file, offset + done, block.data(), got);
        if (got > 0)
            if (int error = take(block.data(), got, offset + done)) return error;
        done += got;
    }
    return done == frame.content ? 0 : EIO;
}

// One frame written into the file. It runs on threads of its own: it
// throws nothing.
int write_frame(int fd, const embedded_file &file, const frame_span &frame, unsigned long long offset) {
    try {
        return each_piece(file, frame, offset, [fd](const char *piece, size_t length, unsigned long long at) {
            return plat::write_bytes_at(fd, piece, length, (long long)at) == long(length) ? 0 : plat::last_error();
        });
    } catch (const std::bad_alloc &) {
        return ENOMEM;
    }
}

// The file's frames, or false (errno EIO) when they cannot be told apart or
// are not of its size.
bool frames_of(const embedded_file &file, std::vector<frame_span> &frames) {
    unsigned long long total = 0;
    const bool apart = split_frames(file.chunks[0].bytes, size_t(stored_size(file)), file.size, frames);
    for (const frame_span &frame : frames) total += frame.content;
    if (apart && total == file.size) return true;
    errno = EIO;
    return false;
}

// The file's frames, side by side where threads can be had: false when
// writing fails, or with EIO when a frame is damaged or the file is not of
// its length, ENOMEM when memory runs out.
bool write_frames(int fd, const embedded_file &file) {
    std::vector<frame_span> frames;
    if (!frames_of(file, frames)) return false;
    std::vector<int> errors(frames.size(), 0);
    std::vector<std::thread> helpers;
    helpers.reserve(frames.size());  // a running thread is never dropped by a failed allocation
    unsigned long long offset = frames[0].content;
    for (size_t i = 1; i < frames.size(); offset += frames[i++].content) {
        auto work = [&, i, offset] { errors[i] = write_frame(fd, file, frames[i], offset); };
        std::thread helper = thread_if_possible(work);
        if (helper.joinable()) helpers.push_back(std::move(helper));
        else work();
    }
    errors[0] = write_frame(fd, file, frames[0], 0);
    for (std::thread &helper : helpers) helper.join();
    for (int error : errors)
        if (error) {
            errno = error;
            return false;
        }
    return true;
}

bool write_chunks(int fd, const embedded_file &file) {
    try {
        return write_frames(fd, file);
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return false;
    }
}

// A first run writes the embedded files and the archive's tree while the
// file's digest, which names the private directory, is computed: into a
// staging directory of the per-user directory, moved into place once the
// name is known. Whatever fails here is written, or reported, as usual.
struct staging {
    const char *self;
    char *dir;          // the staging directory
    bool tree, hosts;   // whether it holds a complete tree, all the embedded files
    std::vector<std::pair<std::string, size_t>> libraries;  // shlib/ members staged in its "shlib"
    std::vector<bool> on_machine;  // by embedded file: a carried library the machine has (not staged)
};

// The libraries carried beside the interpreter library, not the host's own
// (libcrypt), are fallbacks: where the machine has its own, and no copy of
// ours was written before, the machine's is used (the carried one may need
// a newer C library than the machine's).
bool is_fallback_library(const embedded_file &file) {
    return &file != &embedded_files[0] && strcmp(file.name, host_library_name) != 0;
}

bool stage_embedded_file(const char *dir, const char *name, const embedded_file &file) {
    char *path = path_join(dir, name);
    int fd = plat::create_new_file(path);
    if (fd < 0) return false;
    bool written = write_chunks(fd, file);
    plat::close_fd(fd);
    plat::set_mode(path, 0755);
    return written;
}

void stage_embedded_files(staging &stage) {
    char *host_dir = path_join(stage.dir, host_subdir);
    if (plat::make_dir(host_dir, 0700) != 0) return;
    stage.on_machine.assign(embedded_file_count, false);
    for (unsigned i = 0; i + 1 < embedded_file_count; ++i) {
        const embedded_file &file = embedded_files[i];
        // A fallback library of the machine's own is used in its place.
        stage.on_machine[i] = is_fallback_library(file) && plat::system_has_library(file.name);
        if (!stage.on_machine[i] && !stage_embedded_file(stage.dir, file.name, file)) return;
    }
    stage.hosts = stage_embedded_file(host_dir, path_tail(stage.self), embedded_files[embedded_file_count - 1]);
}

// The archive's tree and its shared libraries, in one set of threads, so
// that a large library is written while the tree's small files are. A tree
// that cannot be whole is not written.
void stage_members(staging &stage, int fd, const std::string &cd, size_t count) {
    const auto *entries = reinterpret_cast<const unsigned char *>(cd.data());
    char *inc = path_join(stage.dir, "inc");
    std::vector<std::string> errors;
    std::vector<extraction> work;
    const bool made = plat::make_dir(inc, 0700) == 0;
    if (made) work = tree_work(entries, cd.size(), count, inc, std::string(".") + plat::dlext, errors);
    if (!errors.empty()) work.clear();
    stage.tree = made && errors.empty();
    const size_t tree_members = work.size();
    char *shlib = path_join(stage.dir, "shlib");
    if (plat::make_dir(shlib, 0700) == 0) {
        std::vector<extraction> libraries = shared_library_work(entries, cd.size(), count, shlib);
        work.insert(work.end(), libraries.begin(), libraries.end());
    }
    extract_all(fd, work);
    for (size_t i = 0; i < work.size(); ++i) {
        if (i < tree_members && !work[i].error.empty()) stage.tree = false;
        if (i >= tree_members && work[i].error.empty())
            stage.libraries.emplace_back(work[i].path.substr(strlen(shlib) + 1), work[i].size);
    }
}

void stage_archive_tree(staging &stage) {
    int fd = plat::open_for_read(stage.self);
    if (fd < 0) return;
    const long long size = plat::open_file_size(fd);
    char magic[payload::trailer_magic_size];
    std::string cd;
    size_t count = 0;
    if (size > (long long)payload::trailer_size &&
        plat::read_bytes_at(fd, magic, sizeof magic, size - (long long)sizeof magic) == long(sizeof magic) &&
        memcmp(magic, payload::trailer_magic, sizeof magic) == 0 &&
        read_central_directory(fd, size - (long long)payload::trailer_size, cd, count))
        stage_members(stage, fd, cd, count);
    plat::close_fd(fd);
}

// Staging directories of launchers that were killed before they finished
// would hold a first run's files for good.
void remove_abandoned_staging(const char *user_dir) {
    plat::dir_listing *listing = plat::list_open(user_dir);
    if (!listing) return;
    std::vector<std::string> abandoned;
    const char *name;
    bool is_dir;
    while (plat::list_next(listing, &name, &is_dir)) {
        unsigned pid = 0;
        char rest = 0;
        if (is_dir && sscanf(name, "stage-%u%c", &pid, &rest) == 1 && pid != plat::process_id() &&
            !plat::process_exists(pid))
            abandoned.push_back(name);
    }
    plat::list_close(listing);
    for (const std::string &dir : abandoned) remove_tree(path_join(user_dir, dir.c_str()), true);
}

void stage_first_run_files(const char *user_dir, void *arg) {
    staging &stage = *static_cast<staging *>(arg);
    remove_abandoned_staging(user_dir);
    char name[32];
    snprintf(name, sizeof name, "stage-%u", plat::process_id());
    stage.dir = path_join(user_dir, name);
    remove_tree(stage.dir, true);  // left by an earlier process of this number
    if (plat::make_dir(stage.dir, 0700) != 0) return;
    // The embedded files beside the tree, whose members take threads of
    // their own. Where memory runs out, nothing staged is used.
    try {
        run_beside([&stage] { stage_embedded_files(stage); }, [&stage] { stage_archive_tree(stage); });
    } catch (const std::bad_alloc &) {
        stage.tree = stage.hosts = false;
        stage.libraries.clear();
    }
}

// A staged file becomes dir/name unless a complete copy is there (a run
// that had to compute the digest may find its directory complete).
void adopt_staged(const staging *stage, const char *dir, const char *name, const embedded_file &file) {
    if (!stage || !stage->hosts) return;
    char *target = path_join(dir, name);
    if (plat::regular_file_size(target) != (long long)file.size) plat::rename_file(path_join(stage->dir, name), target);
}

// The staged tree becomes dir/inc unless a tree is there already, and each
// staged shared library dir/<name> unless a complete copy is there. Done
// before the host is put in place: a run that finds the host finds them
// too (the host's start-up takes the tree's presence for a first run's
// work done).
void place_staged_tree(const staging &stage, const char *dir) {
    if (!stage.dir) return;
    char *inc = path_join(dir, "inc");
    if (stage.tree && dir[0]) put_tree_in_place(path_join(stage.dir, "inc"), inc);
    char *shlib = path_join(stage.dir, "shlib");
    for (const auto &library : stage.libraries) {
        char *target = path_join(dir, library.first.c_str());
        if (dir[0] && plat::regular_file_size(target) != (long long)library.second)
            plat::rename_file(path_join(shlib, library.first.c_str()), target);
    }
}

// What is left of the staging directory goes. The staged shared libraries
// are looked at for libraries that need each other.
void finish_staging(staging &stage, const char *dir) {
    if (!stage.dir) return;
    place_staged_tree(stage, dir);
    std::vector<std::string> names;
    for (const auto &library : stage.libraries) names.push_back(library.first);
    if (dir[0]) note_libraries_needing_each_other(dir, names);
    remove_tree(stage.dir, true);
    stage.dir = nullptr;
}

}  // namespace

// Writes the file anew, replacing what stands under its name (which a
// running copy may have mapped: it keeps the file it has).
bool write_embedded_file_anew(const char *progname, const char *target, const embedded_file &file) {
    switch (write_new_file(target, 0755, [&file](int fd) { return write_chunks(fd, file); })) {
        case new_file_result::written: return true;
        case new_file_result::not_created: return fail(progname, "creation of", target);
        case new_file_result::not_written: return fail(progname, "writing", target);
    }
    return false;
}

bool write_embedded_file(const char *progname, const char *dir, const char *name, const embedded_file &file,
                         char **target) {
    *target = path_join(dir, name);
    return plat::regular_file_size(*target) == (long long)file.size || write_embedded_file_anew(progname, *target, file);
}

// Whether the copy at path holds other bytes than the file (a disk that lost
// a written file's blocks leaves one of the right size): read and compared
// a piece at a time.
bool copy_differs(const char *path, const embedded_file &file) {
    std::vector<frame_span> frames;
    int fd = plat::open_for_read(path);
    if (fd < 0) return false;
    std::vector<char> held(write_piece);
    bool differs = !frames_of(file, frames) || plat::open_file_size(fd) != (long long)file.size;
    unsigned long long offset = 0;
    for (size_t i = 0; !differs && i < frames.size(); offset += frames[i++].content)
        differs = each_piece(file, frames[i], offset, [&](const char *piece, size_t length, unsigned long long at) {
            const bool same = plat::read_bytes_at(fd, held.data(), length, (long long)at) == long(length) &&
                              memcmp(held.data(), piece, length) == 0;
            return same ? 0 : EIO;
        }) != 0;
    plat::close_fd(fd);
    return differs;
}

char *machine_marker(const char *dir, const embedded_file &file) {
    return path_join(dir, (std::string(file.name) + ".from-machine").c_str());
}

// Whether the machine's own copy of a fallback library is used. The answer
// is kept as an empty file "<name>.from-machine", so that later runs need
// not ask the loader; a first run's staging has asked it already
// (known_on_machine).
bool is_machine_library(const char *dir, const embedded_file &file, bool known_on_machine) {
    if (!is_fallback_library(file) || plat::regular_file_size(path_join(dir, file.name)) == (long long)file.size)
        return false;
    char *marker = machine_marker(dir, file);
    if (plat::regular_file_size(marker) == 0) return true;
    if (!known_on_machine && !plat::system_has_library(file.name)) return false;
    int fd = plat::create_new_file(marker, 0600);
    if (fd >= 0) plat::close_fd(fd);
    return true;
}

// The marker is a hint: a cache shared with another system (containers
// sharing /tmp) may hold one written where that system had the library.
// Where this machine lacks it, the carried copy is written after all and
// the marker goes. True when any copy was written.
bool write_fallbacks_machine_lacks(const char *argv0, const char *dir) {
    bool written = false;
    for (unsigned i = 0; i + 1 < embedded_file_count; ++i) {
        const embedded_file &file = embedded_files[i];
        char *marker = machine_marker(dir, file);
        if (!is_fallback_library(file) || plat::regular_file_size(marker) != 0 || plat::system_has_library(file.name))
            continue;
        char *target;
        if (!write_embedded_file(argv0, dir, file.name, file, &target)) return false;
        plat::remove_file(marker);
        written = true;
    }
    return written;
}

// The copies of the embedded files (the host's program too) that hold other
// bytes than the file carries, written anew; true when any was.
bool write_damaged_copies_anew(const char *argv0, const char *dir, const char *self) {
    bool written = false;
    for (unsigned i = 0; i < embedded_file_count; ++i) {
        const embedded_file &file = embedded_files[i];
        const bool is_host = i + 1 == embedded_file_count;
        char *path = is_host ? path_join(path_join(dir, host_subdir), path_tail(self)) : path_join(dir, file.name);
        if (!copy_differs(path, file)) continue;
        if (!write_embedded_file_anew(argv0, path, file)) return written;
        written = true;
    }
    return written;
}

// A start in this process that failed may have met a cache another system
// wrote, or copies a disk damaged: those are mended (the cost is paid only
// then). True when something was, so that the start is tried again.
bool mend_failed_start(const char *argv0, const char *dir, const char *self) {
    const bool fallbacks = write_fallbacks_machine_lacks(argv0, dir);
    return write_damaged_copies_anew(argv0, dir, self) || fallbacks;
}

// Creates the private directory (and the user directory above it, when
// something removed them) and writes the two embedded files; *target is the
// host. False after printing the reason.
bool prepare_private_dir(const char *argv0, const char *dir, const char *self, char **target,
                         const staging *stage = nullptr) {
    if (*dir) {
        int err;
        const std::string failed = make_private_dir_again(dir, &err);
        if (!failed.empty()) return report_failure(argv0, failed, err, dir);
        if (stage) place_staged_tree(*stage, dir);
    }
    for (unsigned i = 0; i + 1 < embedded_file_count; ++i) {
        if (is_machine_library(dir, embedded_files[i], stage && stage->hosts && stage->on_machine[i])) continue;
        adopt_staged(stage, dir, embedded_files[i].name, embedded_files[i]);
        if (!write_embedded_file(argv0, dir, embedded_files[i].name, embedded_files[i], target)) return false;
    }
    char *host_dir = path_join(dir, host_subdir);
    int err = plat::make_dir(host_dir, 0700);
    if (err != 0 && !plat::is_directory(host_dir)) {
        return report_failure(argv0, std::string("creation of ") + host_dir + " failed", err, host_dir);
    }
    // A private directory that holds the running file itself would make the
    // launcher start itself without end.
    if (plat::same_file(path_join(host_dir, path_tail(self)), self)) {
        return report_failure(argv0, std::string("refusing to use ") + dir + ": it holds the running executable");
    }
    char *host_name = path_join(host_subdir, path_tail(self));
    adopt_staged(stage, dir, host_name, embedded_files[embedded_file_count - 1]);
    return write_embedded_file(argv0, host_dir, path_tail(self), embedded_files[embedded_file_count - 1], target);
}

// The embedded file of that name, or nullptr.
const embedded_file *embedded_named(const char *name) {
    for (unsigned i = 0; i < embedded_file_count; ++i)
        if (strcmp(embedded_files[i].name, name) == 0) return &embedded_files[i];
    return nullptr;
}

// Whether the host can run in this process: the launcher carries the host's
// library, and the private directory holds no libraries that need a search
// path.
bool host_runs_here(const char *dir) {
    return embedded_named(host_library_name) && *dir && !plat::exists(path_join(dir, search_path_marker));
}

// Runs the host in this process (host_runs_here), which saves starting a
// program. The interpreter library is loaded by its path, after the
// libraries it needs (the names the build read from it) that the private
// directory holds (as the library search path, which starts with it, would
// find them); the host loads those of native libraries the same way. The
// two are bound at once: a run calls most of the interpreter's routines.
// False when they cannot be loaded; otherwise *status is the program's,
// whatever it is (an "exit -1" too).
bool run_host_here(const char *dir, int argc, char **argv, char **start_env, int held, int *status) {
    const embedded_file *host = embedded_named(host_library_name);
    const char *interpreter = path_join(dir, embedded_files[0].name);
    const char *const *needed = embedded_files[0].needed;
    std::vector<std::string> names;
    while (needed && *needed) names.emplace_back(*needed++);
    plat::load_libraries_from(dir, names);
    void *library = plat::load_library(interpreter, true, true);
    library = library ? plat::load_library(path_join(dir, host->name), false, true) : nullptr;
    void *entry = library ? plat::library_symbol(library, host_entry_name) : nullptr;
    if (!entry) return false;
    // The embedded files are written: their bytes in this image go.
    for (unsigned i = 0; i < embedded_file_count; ++i)
        plat::release_image_pages(embedded_files[i].chunks[0].bytes, size_t(stored_size(embedded_files[i])));
    plat::release_standard_descriptors(held);  // the host holds them again
    plat::small_thread_stacks(false);          // the program's threads get the usual ones
    env_hand_table_to_system();                // this store's variables, for the host's own store
    *status = reinterpret_cast<host_entry>(entry)(argc, argv, start_env, 1);
    return true;
}

// The environment table as the process got it: where its strings lie tells
// the host how far the room behind the arguments reaches, which a program's
// "$0 = ..." may take.
char **copy_of_start_environment() {
    char **env = plat::environment();
    size_t count = 0;
    while (env && env[count]) ++count;
    char **copy = new char *[count + 1];
    std::copy(env, env + count, copy);
    copy[count] = nullptr;
    return copy;
}

int start_program(int argc, char **argv, const char *clean_slot, int held) {
    char **start_env = copy_of_start_environment();
    const run_settings settings = env_init(clean_slot);
    if (!settings.error.empty()) {
        report_failure(argv[0], settings.error);
        return exit_failure_status;
    }
    if (setting_on("MOX_DEBUG")) fprintf(stderr, "running in %s mode\n", mode_name(settings.mode));
    const char *self = locate_self(argv[0], copy_of_env("PATH"));
    char started_by[plat::path_limit];
    if (started_as_interpreter(plat::exec_path(started_by, sizeof started_by) ? started_by : nullptr, self))
        env_set("MOX_AS_PERL", "1");
    staging stage{self, nullptr, false, false, {}, {}};
    std::string failed;
    if (!make_private_dir(argv, &failed, stage_first_run_files, &stage)) {
        finish_staging(stage, "");
        report_failure(argv[0], failed);
        return exit_failure_status;
    }
    const char *dir = env_get("MOX_TEMP");
    if (!dir) dir = "";
    // A private directory made without a first run's staging (the file's
    // digest was recorded, the directory removed) gets its shared libraries
    // from the host: it then runs as a program of its own, which loads them
    // whatever they need.
    const bool host_writes_libraries = !stage.dir && *dir && !plat::is_directory(dir);
    char *target;
    bool prepared = prepare_private_dir(argv[0], dir, self, &target, stage.dir ? &stage : nullptr);
    finish_staging(stage, prepared ? dir : "");
    if (!prepared) return exit_failure_status;
    publish_arguments(argc, argv);
    // The host runs in this process, or takes it over, so that the program
    // is the caller's child and gets every signal itself. In clean mode a
    // watcher removes the directory once the program and what it started
    // have ended; where none can be started, this process waits for the host
    // and removes it.
    if (!clean_requested() && !host_writes_libraries && host_runs_here(dir)) {
        int status;
        if (run_host_here(dir, argc, argv, start_env, held, &status) ||
            (mend_failed_start(argv[0], dir, self) && run_host_here(dir, argc, argv, start_env, held, &status)))
            return status;
    }
    int watch_fd = -1;
    bool waits = clean_requested() && !plat::start_release_watcher(cleanup_private_dir, dir, argv, &watch_fd);
    // The host lets go of it when the program ends, and removes the
    // directory itself when nothing the program started still holds it.
    if (watch_fd >= 0) env_set("MOX_RELEASE_FD", std::to_string(watch_fd).c_str());
    plat::release_standard_descriptors(held);
    auto start = waits ? plat::spawn_and_wait : plat::exec_program;
    int status = start(target, argv, plat::environment());
    // Removed between writing and starting (a cleaner at work): once more.
    if (status == -1 && plat::last_error() == ENOENT) {
        if (!prepare_private_dir(argv[0], dir, self, &target)) return exit_failure_status;
        status = start(target, argv, plat::environment());
    }
    if (status == -1)
        report_failure(argv[0], std::string("starting ") + target + " failed", plat::last_error(), target);
    cleanup_private_dir(dir);
    return status == -1 ? exit_failure_status : status;
}

// Raised rights are refused before anything else is read, the caller's
// variables included. Where memory runs out, the run ends with a message:
// every file is written under a temporary name first, so nothing half
// written is left under its own.
int launcher_main(int argc, char **argv, const char *clean_slot) {
    if (!rights_fit_to_start(argv[0])) return exit_failure_status;
    const int held = plat::hold_standard_descriptors();
    if (!c_library_new_enough(argv[0], embedded_glibc_floor) || !descriptors_fit_to_start(argv[0])) return exit_failure_status;
    plat::small_thread_stacks(true);
    try {
        return start_program(argc, argv, clean_slot, held);
    } catch (const std::bad_alloc &) {
        report_failure(argv[0], "out of memory", ENOMEM);
        return exit_failure_status;
    }
}
