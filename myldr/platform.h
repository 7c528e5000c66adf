// The native platform layer: every operating-system service the launcher and
// the host use goes through these functions, implemented for POSIX
// (platform_posix.cpp) and Windows (platform_win32.cpp).
#pragma once
#include <cstddef>
#include <string>
#include <vector>

// Marks a library's entry point for the programs that load it.
#ifdef _WIN32
#define MOX_EXPORTED __declspec(dllexport)
#else
#define MOX_EXPORTED __attribute__((visibility("default")))
#endif

namespace plat {

#ifdef _WIN32
constexpr char dir_sep = '\\';
constexpr char list_sep = ';';
constexpr size_t path_limit = 1024;
constexpr const char *dlext = "dll";  // the extension of native libraries
constexpr const char *exe_ext = ".exe";
// A started program gets one command line, which its runtime splits again
// (spawn_and_wait quotes for it; the arguments also go by the environment).
constexpr bool child_gets_arguments_verbatim = false;
// Whether the C library must own the environment table where it sets
// variables itself: it rebuilds the table from the system's on each change
// of its own, freeing the old strings, and would drop a table of the
// caller's (env_hand_table_to_system).
constexpr bool system_owns_environment = true;
#else
constexpr char dir_sep = '/';
constexpr char list_sep = ':';
constexpr size_t path_limit = 1024;
constexpr const char *dlext = "so";  // the extension of native libraries
constexpr const char *exe_ext = "";
// Whether a started program gets its argument vector exactly as given.
constexpr bool child_gets_arguments_verbatim = true;
constexpr bool system_owns_environment = false;
#endif

// The directories a program is looked for in where PATH is unset (the C
// library's own default search).
std::string default_search_path();

// The process environment table (NAME=value entries ended by a null pointer).
char **&environment();
// Whether an entry's first n characters are the name, by the platform's
// rule: case-sensitive on POSIX (`path` and `PATH` are two variables), not on
// Windows.
bool env_name_matches(const char *entry, const char *name, size_t n);
// Sets a variable (value nullptr: removes it) through the C library; only
// where system_owns_environment (defined there only).
void set_system_env(const char *name, const char *value);

// What identifies a file's content for the digest cache.
struct file_identity {
    unsigned long long device, inode;
    long long size, mtime_ns, ctime_ns;
};
bool identify_file(const char *path, file_identity *id);
long long now_ns();  // the real-time clock

// File status.
bool exists(const char *path);
bool is_directory(const char *path);     // follows links
bool is_regular_file(const char *path);  // follows links
bool can_read(const char *path);
bool can_write(const char *path);
bool can_execute(const char *path);

// Checks that a per-user directory is safe to use: a real directory (not a
// link), owned by the effective user, not writable by group or others.
// Returns nullptr when it is, otherwise a short reason.
const char *unsafe_dir_reason(const char *path);

// Checks that a shared base directory cannot be used against this user:
// no symbolic link on the way to it owned by another user, and the
// directory it resolves to and every directory above that owned by root or
// the effective user, and sticky when others can write them. Returns
// nullptr when so, with the resolved path (a new text) in *resolved, which
// is the one to use; else a reason.
const char *unsafe_base_reason(const char *path, char **resolved);

// Whether the path names its place without the current directory.
bool is_absolute(const char *path);
// The system's own temporary directory, the base directory tried after
// TMPDIR, TEMP and TMP ("/tmp"; the user's temporary directory on Windows).
const char *system_temp_dir();

// The current working directory; false when unknown or too long.
bool current_dir(char *buf, size_t size);

// Creates one directory level; 0 on success, otherwise the error number.
int make_dir(const char *path, unsigned mode);

// Creates a new file exclusively, never through a link, with the mode
// (less the process's umask); -1 on failure.
int create_new_file(const char *path, unsigned mode = 0700);
unsigned process_umask();
// Size of a regular file (links not followed), or -1.
long long regular_file_size(const char *path);
bool same_file(const char *a, const char *b);
bool rename_file(const char *from, const char *to);
// A symbolic link's target; false when path is no link.
bool read_link(const char *path, std::string &target);
bool make_symlink(const char *target, const char *path);
int open_for_read(const char *path);
long read_bytes(int fd, void *buf, size_t n);
long read_bytes_at(int fd, void *buf, size_t n, long long offset);  // all n unless the file ends
long long open_file_size(int fd);  // -1 when unknown
unsigned processor_count();
// Threads created from now on get small stacks (small), or the default
// again: a first run's helpers then hold little of the address space that
// a memory limit (ulimit -v) leaves the interpreter started after them.
void small_thread_stacks(bool small);
// The processor the calling thread runs on; -1 where unknown.
int current_processor();
// Moves the calling thread off processor cpu when it runs there and may run
// elsewhere, leaving the processors it may run on as they were.
void move_off_processor(int cpu);
long write_bytes(int fd, const void *buf, size_t n);
long write_bytes_at(int fd, const void *buf, size_t n, long long offset);  // all n unless it fails
void close_fd(int fd);
// The open file on the lowest free descriptor from lowest on (closed on
// exec), the old one closed; fd itself where none is free.
int move_descriptor_above(int fd, int lowest);
// A file that lives in memory only, holding the bytes, open for reading
// from its start (closed on exec); -1 where the system has none.
int memory_file(const void *bytes, size_t n);
void set_mode(const char *path, unsigned mode);
bool remove_file(const char *path);
bool remove_dir(const char *path);
int last_error();
// The C library's version ("2.31"), or nullptr where it has none to tell.
const char *c_library_version();
unsigned process_id();
bool process_exists(unsigned pid);  // as far as this process can tell
unsigned user_id();  // the effective user
// Whether the process runs with rights its caller does not have: real and
// effective user or group ids differ (a set-user-ID or set-group-ID file),
// or the system started it in secure mode (file capabilities).
bool runs_with_raised_rights();
// Whether files below the path cannot be run or mapped executable (a file
// system mounted noexec); false when unknown.
bool on_noexec_mount(const char *path);
// The descriptors this process may still open, counted up to enough (the
// count stops there; enough where the limit is high), and the limit.
unsigned free_descriptors(unsigned enough);
unsigned long long descriptor_limit();

// Login name of the effective user; false when unknown.
bool login_name(char *buf, size_t size);
// Full path of the running executable; false when unknown or too long.
bool self_path(char *buf, size_t size);
// A file's full path, its links resolved, as self_path names the running
// executable; false when it cannot be resolved or is too long.
bool resolved_path(const char *path, char *buf, size_t size);
// The path the process was started by, as given to exec (links not
// resolved); false when unknown or too long.
bool exec_path(char *buf, size_t size);

// Directory listing; entries that are directories (not links) are flagged.
struct dir_listing;
dir_listing *list_open(const char *path);
bool list_next(dir_listing *d, const char **name, bool *is_dir);
void list_close(dir_listing *d);

// Where the executable image whose first bytes are head ends (bytes behind
// it are no part of it: a payload); 0 where head is no image of the
// platform's kind, or its end is not told by its first 64 bytes (Windows).
unsigned long long image_end(const unsigned char *head, size_t size);

// Whether the machine's dynamic loader finds a library of that name by
// itself (the environment the process started with decides).
bool system_has_library(const char *name);

// Loaded-library lookup and release, for removal of in-use libraries.
void *loaded_library(const char *name);
void release_library(void *handle);
// Lets the system drop the pages of a read-only part of this program's own
// image that the process no longer needs (they are read again if used):
// they would count towards its memory for the rest of the run.
void release_image_pages(const void *start, size_t length);
// Loads a library by its path; global offers its symbols to the libraries
// loaded after it. Its references are bound at once with bind_now (here,
// where a lazily bound call costs a saving of the processor's whole
// register state, that is faster for a library most of whose routines a
// run calls), else when first called. nullptr when it cannot be loaded.
void *load_library(const char *path, bool global, bool bind_now);
// The address of a loaded library's symbol, or nullptr.
void *library_symbol(void *library, const char *name);
// Loads the libraries that a library needs and dir holds (theirs first),
// by their paths, where none of that name is loaded: the dynamic loader
// reads the library search path only when a process starts, and this way
// finds them as a search path starting with dir would.
void load_needed_libraries_from(const char *dir, const char *library);
// The same for libraries of those names (those a library needs, known
// without reading it).
void load_libraries_from(const char *dir, const std::vector<std::string> &names);
// Whether libraries of those names that dir holds need each other (their
// needs form a cycle): the dynamic loader loads such libraries only from a
// search path, which it reads when a process starts.
bool libraries_need_each_other(const char *dir, const std::vector<std::string> &names);

// Starts a program with an argument vector and environment, waits, and returns
// its exit status (128 + N for a child ended by signal N), or -1 with the
// reason in last_error() when it cannot be started.
int spawn_and_wait(const char *path, char *const argv[], char *const envp[]);
// Replaces this process with the program; returns -1 (reason in
// last_error()) only when it cannot be started.
int exec_program(const char *path, char *const argv[], char *const envp[]);

// The standard descriptors (0, 1, 2) the caller left closed are held on the
// null device while the stages run, so that none of the stages' own files
// takes one of those numbers; released, they are closed again for the
// program. The result has a bit per held descriptor.
int hold_standard_descriptors();
void release_standard_descriptors(int held);

// The interpreter does not check every allocation: where the address space
// has a limit (ulimit -v), it may crash on one that failed. A crash while
// the limit is all but reached prints message and ends the process with
// status 2; any other crash stays one.
void report_crash_out_of_memory(const std::string &message);

// Names this process as the process list shows it (Linux's comm).
void set_process_name(const char *name);

// From notice_forks() on, has_forked() tells whether this process has
// started a child by forking (children that may outlive it).
void notice_forks();
bool has_forked();

// Starts a process outside this one's session and process group, and not a
// child of this one, that calls when_released(arg) once this process and
// every process started from it afterwards have ended (each inherits a
// descriptor that keeps it waiting: *held, given to release_if_last). It
// shows as "mox-cleaner" (argv: this process's arguments, whose area it
// takes over). False when none could be started.
bool start_release_watcher(void (*when_released)(const char *), const char *arg, char **argv, int *held);

// This process lets go of the watcher's descriptor (held, inherited); when
// no other process holds it, calls when_released(arg) at once, before the
// watcher can, and returns true.
bool release_if_last(int held, void (*when_released)(const char *), const char *arg);

}  // namespace plat
