// POSIX implementation of the native platform layer.
#include "platform.h"
#include "elf_dynamic.h"

#include <dirent.h>
#include <dlfcn.h>
#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <gnu/libc-version.h>
#include <pthread.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/auxv.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <vector>

extern char **environ;

namespace plat {

char **&environment() { return environ; }

bool env_name_matches(const char *entry, const char *name, size_t n) { return strncmp(entry, name, n) == 0; }

static bool stat_mode(const char *path, mode_t *mode) {
    struct stat st;
    if (stat(path, &st) != 0) return false;
    *mode = st.st_mode;
    return true;
}

bool identify_file(const char *path, file_identity *id) {
    struct stat st;
    if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    id->device = (unsigned long long)st.st_dev;
    id->inode = (unsigned long long)st.st_ino;
    id->size = (long long)st.st_size;
    id->mtime_ns = (long long)st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
    id->ctime_ns = (long long)st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec;
    return true;
}

long long now_ns() {
    struct timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

bool exists(const char *path) {
    struct stat st;
    return lstat(path, &st) == 0;
}

bool is_directory(const char *path) {
    mode_t m;
    return stat_mode(path, &m) && S_ISDIR(m);
}

bool is_regular_file(const char *path) {
    mode_t m;
    return stat_mode(path, &m) && S_ISREG(m);
}

bool can_read(const char *path) { return access(path, R_OK) == 0; }
bool can_write(const char *path) { return access(path, W_OK) == 0; }
bool can_execute(const char *path) { return access(path, X_OK) == 0; }

const char *unsafe_dir_reason(const char *path) {
    struct stat st;
    if (lstat(path, &st) != 0) return strerror(errno);
    if (S_ISLNK(st.st_mode)) return "it is a symbolic link";
    if (!S_ISDIR(st.st_mode)) return "it is not a directory";
    if (st.st_uid != geteuid()) return "it is owned by another user";
    if (st.st_mode & (S_IWGRP | S_IWOTH)) return "it is writable by group or others";
    return nullptr;
}

// A symbolic link on the way to the path that another user owns could be
// pointed elsewhere at any time.
static const char *foreign_link_reason(const char *path) {
    char prefix[PATH_MAX];
    if (strlen(path) >= sizeof prefix) return "the path is too long";
    strcpy(prefix, path);
    for (char *end = prefix + strlen(prefix); end > prefix;) {
        struct stat st;
        if (lstat(prefix, &st) == 0 && S_ISLNK(st.st_mode) && st.st_uid != 0 && st.st_uid != geteuid())
            return "it is reached through a symbolic link owned by another user";
        while (end > prefix && *end != '/') --end;
        *end = '\0';
    }
    return nullptr;
}

const char *unsafe_base_reason(const char *path, char **resolved) {
    char real[PATH_MAX];
    const char *found = realpath(path, real);
    const int err = errno;
    // A path that is its own resolved form passes no link on the way.
    if (!found || strcmp(real, path) != 0)
        if (const char *reason = foreign_link_reason(path)) return reason;
    if (!found) return strerror(err);
    *resolved = strdup(real);
    for (;;) {
        struct stat st;
        if (stat(real, &st) != 0) return strerror(errno);
        if (st.st_uid != 0 && st.st_uid != geteuid()) return "it or a directory above it is owned by another user";
        if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !(st.st_mode & S_ISVTX))
            return "it or a directory above it can be written by others and is not sticky";
        char *slash = strrchr(real, '/');
        if (!slash || slash == real) {
            if (real[1] == '\0') return nullptr;  // "/" itself was checked
            real[1] = '\0';
        } else {
            *slash = '\0';
        }
    }
}

unsigned user_id() { return unsigned(geteuid()); }

bool runs_with_raised_rights() {
    return getuid() != geteuid() || getgid() != getegid() || getauxval(AT_SECURE) != 0;
}

bool on_noexec_mount(const char *path) {
    struct statvfs fs;
    return statvfs(path, &fs) == 0 && (fs.f_flag & ST_NOEXEC) != 0;
}

unsigned long long descriptor_limit() {
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return ~0ULL;
    return (unsigned long long)limit.rlim_cur;
}

// Only a low limit is searched: where it is high, there is room.
unsigned free_descriptors(unsigned enough) {
    const unsigned long long limit = descriptor_limit();
    if (limit > 4ULL * enough) return enough;
    unsigned count = 0;
    for (int fd = 0; fd < int(limit) && count < enough; ++fd)
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) ++count;
    return count;
}

bool is_absolute(const char *path) { return path[0] == '/'; }
const char *system_temp_dir() { return "/tmp"; }

bool current_dir(char *buf, size_t size) { return getcwd(buf, size) != nullptr; }

int make_dir(const char *path, unsigned mode) {
    return mkdir(path, mode) == 0 ? 0 : errno;
}

int open_for_read(const char *path) { return open(path, O_RDONLY | O_CLOEXEC); }

long read_bytes(int fd, void *buf, size_t n) {
    ssize_t r;
    do r = read(fd, buf, n); while (r < 0 && errno == EINTR);
    return r;
}

long read_bytes_at(int fd, void *buf, size_t n, long long offset) {
    char *p = static_cast<char *>(buf);
    size_t done = 0;
    while (done < n) {
        ssize_t r = pread(fd, p + done, n - done, off_t(offset + (long long)done));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return done ? long(done) : r;
        done += size_t(r);
    }
    return long(done);
}

long long open_file_size(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 ? (long long)st.st_size : -1;
}

unsigned processor_count() {
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? unsigned(n) : 1;
}

// The defaults' routines came with glibc 2.18: looked up, so that the
// portable build still runs on older C libraries (without them, threads get
// the usual stacks).
void small_thread_stacks(bool small) {
    using get_default = int (*)(pthread_attr_t *);
    using set_default = int (*)(const pthread_attr_t *);
    static const auto get = reinterpret_cast<get_default>(dlsym(RTLD_DEFAULT, "pthread_getattr_default_np"));
    static const auto set = reinterpret_cast<set_default>(dlsym(RTLD_DEFAULT, "pthread_setattr_default_np"));
    static pthread_attr_t usual;
    static bool saved = false;
    if (!get || !set) return;
    if (!small) {
        if (saved) set(&usual);
        return;
    }
    if (!saved) saved = get(&usual) == 0;
    pthread_attr_t attr;
    if (!saved || pthread_attr_init(&attr) != 0) return;
    if (pthread_attr_setstacksize(&attr, 512 * 1024) == 0) set(&attr);
    pthread_attr_destroy(&attr);
}

int current_processor() { return sched_getcpu(); }

void move_off_processor(int cpu) {
    cpu_set_t allowed;
    if (cpu < 0 || sched_getcpu() != cpu || sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
    cpu_set_t others = allowed;
    CPU_CLR(cpu, &others);
    if (CPU_COUNT(&others) == 0 || sched_setaffinity(0, sizeof others, &others) != 0) return;
    sched_setaffinity(0, sizeof allowed, &allowed);
}

long write_bytes(int fd, const void *buf, size_t n) {
    const char *p = static_cast<const char *>(buf);
    size_t done = 0;
    while (done < n) {
        ssize_t w = write(fd, p + done, n - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return done ? long(done) : -1;
        done += size_t(w);
    }
    return long(done);
}

long write_bytes_at(int fd, const void *buf, size_t n, long long offset) {
    const char *p = static_cast<const char *>(buf);
    size_t done = 0;
    while (done < n) {
        ssize_t w = pwrite(fd, p + done, n - done, off_t(offset + (long long)done));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return done ? long(done) : -1;
        done += size_t(w);
    }
    return long(done);
}

// Read where Linux shows it: setting it and setting it back would race with
// other threads creating files, or with another thread doing the same.
unsigned process_umask() {
    if (FILE *status = fopen("/proc/self/status", "re")) {
        char line[128];
        unsigned mask = 0;
        bool found = false;
        while (!found && fgets(line, sizeof line, status)) found = sscanf(line, "Umask: %o", &mask) == 1;
        fclose(status);
        if (found) return mask;
    }
    mode_t mask = umask(0);
    umask(mask);
    return unsigned(mask);
}

int create_new_file(const char *path, unsigned mode) {
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode_t(mode));
    if (fd == 0) {  // 0 means failure to the callers: move it off descriptor 0
        int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
        close(fd);
        fd = moved;
    }
    return fd;
}

long long regular_file_size(const char *path) {
    struct stat st;
    if (lstat(path, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    return (long long)st.st_size;
}

bool same_file(const char *a, const char *b) {
    struct stat sa, sb;
    return stat(a, &sa) == 0 && stat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool rename_file(const char *from, const char *to) { return rename(from, to) == 0; }

void close_fd(int fd) { close(fd); }

bool read_link(const char *path, std::string &target) {
    char buf[4096];
    ssize_t n = readlink(path, buf, sizeof buf);
    if (n < 0 || size_t(n) == sizeof buf) return false;
    target.assign(buf, size_t(n));
    return true;
}

bool make_symlink(const char *target, const char *path) { return symlink(target, path) == 0; }

int move_descriptor_above(int fd, int lowest) {
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, lowest);
    if (moved < 0) return fd;
    close(fd);
    return moved;
}
int memory_file(const void *bytes, size_t n) {
#if defined(SYS_memfd_create) && defined(MFD_CLOEXEC)
    // A system call: the C library's wrapper is newer (2.27) than the portable runtime's floor.
    int fd = int(syscall(SYS_memfd_create, "mox-program", MFD_CLOEXEC));
    if (fd < 0) return -1;
    if (write_bytes(fd, bytes, n) == long(n) && lseek(fd, 0, SEEK_SET) == 0) return fd;
    close(fd);
#else
    (void)bytes, (void)n;
#endif
    return -1;
}
void set_mode(const char *path, unsigned mode) { chmod(path, mode); }
bool remove_file(const char *path) { return unlink(path) == 0; }
bool remove_dir(const char *path) { return rmdir(path) == 0; }
int last_error() { return errno; }

const char *c_library_version() { return gnu_get_libc_version(); }
unsigned process_id() { return unsigned(getpid()); }

bool process_exists(unsigned pid) { return kill(pid_t(pid), 0) == 0 || errno == EPERM; }

bool login_name(char *buf, size_t size) {
    struct passwd pw, *res = nullptr;
    char scratch[4096];
    if (getpwuid_r(geteuid(), &pw, scratch, sizeof scratch, &res) != 0 || !res) return false;
    if (strlen(res->pw_name) + 1 > size) return false;
    strcpy(buf, res->pw_name);
    return true;
}

bool self_path(char *buf, size_t size) {
    ssize_t n = readlink("/proc/self/exe", buf, size);
    if (n <= 0 || size_t(n) >= size) return false;
    buf[n] = '\0';
    return true;
}

bool resolved_path(const char *path, char *buf, size_t size) {
    char real[PATH_MAX];
    if (!realpath(path, real) || strlen(real) >= size) return false;
    strcpy(buf, real);
    return true;
}

bool exec_path(char *buf, size_t size) {
    const char *path = reinterpret_cast<const char *>(getauxval(AT_EXECFN));
    if (!path || strlen(path) >= size) return false;
    strcpy(buf, path);
    return true;
}

struct dir_listing {
    DIR *dir;
    int fd;
};

dir_listing *list_open(const char *path) {
    // O_NOFOLLOW: a directory reached through a symbolic link is never listed.
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return nullptr;
    DIR *d = fdopendir(fd);
    if (!d) {
        close(fd);
        return nullptr;
    }
    return new dir_listing{d, dirfd(d)};
}

bool list_next(dir_listing *d, const char **name, bool *is_dir) {
    struct dirent *e = readdir(d->dir);
    if (!e) return false;
    *name = e->d_name;
    struct stat st;
    *is_dir = fstatat(d->fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    return true;
}

void list_close(dir_listing *d) {
    closedir(d->dir);
    delete d;
}

void *loaded_library(const char *name) {
    void *h = dlopen(name, RTLD_LAZY | RTLD_NOLOAD);
    if (h) dlclose(h);  // the lookup itself must not keep a reference
    return h;
}

void release_library(void *handle) { dlclose(handle); }

void release_image_pages(const void *start, size_t length) {
    const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
    const uintptr_t from = (uintptr_t(start) + page - 1) & ~(page - 1);
    const uintptr_t to = (uintptr_t(start) + length) & ~(page - 1);
    if (from < to) madvise(reinterpret_cast<void *>(from), to - from, MADV_DONTNEED);
}

void *load_library(const char *path, bool global, bool bind_now) {
    return dlopen(path, (bind_now ? RTLD_NOW : RTLD_LAZY) | (global ? RTLD_GLOBAL : RTLD_LOCAL));
}

void *library_symbol(void *library, const char *name) { return dlsym(library, name); }

// The names a shared library needs (DT_NEEDED); empty when the file is no
// such library. It is mapped: only the pages of its tables are read.
static std::vector<std::string> needed_names(const char *path) {
    std::vector<std::string> names;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return names;
    struct stat st;
    const size_t size = fstat(fd, &st) == 0 && st.st_size > 0 ? size_t(st.st_size) : 0;
    void *image = size ? mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0) : MAP_FAILED;
    close(fd);
    if (image == MAP_FAILED) return names;
    names = elf_dynamic_strings(static_cast<const unsigned char *>(image), size, DT_NEEDED);
    munmap(image, size);
    return names;
}

// Each library is visited once: libraries that need each other (a cycle)
// would otherwise be visited again on every path through the cycle.
static void load_libraries_from(const std::string &dir, const std::vector<std::string> &names,
                                std::set<std::string> &visited) {
    for (const std::string &name : names) {
        const std::string path = dir + "/" + name;
        // The directory is asked first: asking the dynamic loader opens the
        // library wherever its search finds it.
        if (!visited.insert(name).second || regular_file_size(path.c_str()) < 0 || loaded_library(name.c_str()))
            continue;
        load_libraries_from(dir, needed_names(path.c_str()), visited);
        load_library(path.c_str(), false, false);
    }
}

void load_libraries_from(const char *dir, const std::vector<std::string> &names) {
    std::set<std::string> visited;
    load_libraries_from(dir, names, visited);
}

void load_needed_libraries_from(const char *dir, const char *library) { load_libraries_from(dir, needed_names(library)); }

// Depth first through what dir holds: a library met again while its own
// needs are visited closes a cycle.
static bool closes_cycle(const std::string &dir, const std::string &name, std::map<std::string, bool> &open) {
    auto seen = open.find(name);
    if (seen != open.end()) return seen->second;
    const std::string path = dir + "/" + name;
    if (regular_file_size(path.c_str()) < 0) return false;
    open[name] = true;
    for (const std::string &needed : needed_names(path.c_str()))
        if (closes_cycle(dir, needed, open)) return true;
    open[name] = false;
    return false;
}

bool libraries_need_each_other(const char *dir, const std::vector<std::string> &names) {
    std::map<std::string, bool> open;
    for (const std::string &name : names)
        if (closes_cycle(dir, name, open)) return true;
    return false;
}

int exec_program(const char *path, char *const argv[], char *const envp[]) {
    execve(path, argv, envp);
    return -1;
}

void set_process_name(const char *name) { prctl(PR_SET_NAME, name, 0, 0, 0); }

unsigned long long image_end(const unsigned char *head, size_t size) { return elf_image_end(head, size); }

bool system_has_library(const char *name) {
    void *handle = dlopen(name, RTLD_LAZY | RTLD_LOCAL);
    if (handle) dlclose(handle);
    return handle != nullptr;
}

std::string default_search_path() {
    char path[256];
    const size_t n = confstr(_CS_PATH, path, sizeof path);
    return n > 0 && n <= sizeof path ? std::string(path) : std::string("/bin:/usr/bin");
}

int hold_standard_descriptors() {
    int held = 0;
    for (int fd = 0; fd < 3; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);  // the lowest free number: fd
        if (null == fd) held |= 1 << fd;
        else if (null >= 0) close(null);
    }
    return held;
}

void release_standard_descriptors(int held) {
    for (int fd = 0; fd < 3; ++fd)
        if (held & (1 << fd)) close(fd);
}

namespace {

std::string out_of_memory_message;
unsigned long long address_limit, page_bytes;
// The handler's own stack: a crash may be the stack failing to grow.
alignas(16) char crash_stack[1 << 16];

// Whether less than 4 MB of the address space's limit is left: an
// allocation the crash followed may have failed. Async-signal-safe.
bool address_space_used_up() {
    int fd = open("/proc/self/statm", O_RDONLY);
    if (fd < 0) return false;
    char text[64];
    const ssize_t n = read(fd, text, sizeof text);
    close(fd);
    unsigned long long pages = 0;
    for (ssize_t i = 0; i < n && text[i] >= '0' && text[i] <= '9'; ++i) pages = pages * 10 + (unsigned)(text[i] - '0');
    return pages * page_bytes + (4ull << 20) > address_limit;
}

void on_crash(int signo) {
    if (address_space_used_up()) {
        ssize_t ignored = write(2, out_of_memory_message.data(), out_of_memory_message.size());
        (void)ignored;
        _exit(2);
    }
    signal(signo, SIG_DFL);  // the crash happens again, as it would have
}

}  // namespace

void report_crash_out_of_memory(const std::string &message) {
    struct rlimit limit;
    if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return;
    address_limit = limit.rlim_cur;
    page_bytes = (unsigned long long)sysconf(_SC_PAGESIZE);
    out_of_memory_message = message;
    stack_t alternate{};
    alternate.ss_sp = crash_stack;
    alternate.ss_size = sizeof crash_stack;
    if (sigaltstack(&alternate, nullptr) != 0) return;
    struct sigaction action {};
    action.sa_handler = on_crash;
    action.sa_flags = SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    sigaction(SIGSEGV, &action, nullptr);
    sigaction(SIGBUS, &action, nullptr);
}

static bool forked_once;
void notice_forks() { pthread_atfork(nullptr, [] { forked_once = true; }, nullptr); }
bool has_forked() { return forked_once; }

// Replaces the process's command line (the argument strings' area, as far
// as it is contiguous) and its name with a title.
static void retitle(char **argv, const char *title) {
    prctl(PR_SET_NAME, title, 0, 0, 0);
    if (!argv || !argv[0]) return;
    char *end = argv[0] + strlen(argv[0]);
    for (int i = 1; argv[i] && argv[i] == end + 1; ++i) end = argv[i] + strlen(argv[i]);
    size_t room = size_t(end - argv[0]);
    memset(argv[0], 0, room);
    memcpy(argv[0], title, strlen(title) < room ? strlen(title) : room);
}

// Closes every descriptor from the first on: close_range where the kernel
// has it (5.9 and later; called as a system call, which older C libraries
// do not wrap), else one by one.
static void close_from(int first) {
#ifdef SYS_close_range
    if (syscall(SYS_close_range, first, ~0U, 0) == 0) return;
#endif
    long last = sysconf(_SC_OPEN_MAX);
    for (long fd = first; fd < (last > 0 ? last : 1024); ++fd) close(int(fd));
}

// The watcher waits for the end of a pipe whose writing side this process
// keeps on a high descriptor (above those a program's own opens take), open
// across exec; it reads end-of-file when the last holder has ended.
// The watcher is a grandchild: no child of this process (which becomes the
// program), so that a program waiting for all its children never waits for
// it. It names itself so that the process list does not show a second copy
// of the program.
bool start_release_watcher(void (*when_released)(const char *), const char *arg, char **argv, int *held) {
    int ends[2];
    if (pipe(ends) != 0) return false;
    // A shared lock on the holders' common end: release_if_last asks
    // whether another holder is left by asking for the lock exclusively.
    flock(ends[1], LOCK_SH);
    pid_t pid = fork();
    if (pid < 0) {
        close(ends[0]);
        close(ends[1]);
        return false;
    }
    if (pid == 0) {  // the first child ends at once, saying whether the watcher lives on
        close(ends[1]);  // before the watcher starts: once this child has ended, no holder is the watcher
        pid_t watcher = fork();
        if (watcher != 0) _exit(watcher > 0 ? 0 : 1);
    }
    if (pid == 0) {
        setsid();  // signals to the caller's process group do not reach it
        retitle(argv, "mox-cleaner");
        int null = open("/dev/null", O_RDWR);
        for (int fd = 0; fd < 3; ++fd) dup2(null, fd);
        dup2(ends[0], 3);
        close_from(4);  // nothing of the caller's (pipes it waits on) stays open
        char byte;
        ssize_t got;
        do got = read(3, &byte, 1);  // end-of-file: the last holder has ended
        while (got > 0 || (got < 0 && errno == EINTR));
        when_released(arg);
        _exit(0);
    }
    close(ends[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        close(ends[1]);
        return false;
    }
    int high = fcntl(ends[1], F_DUPFD, 64);
    if (high >= 0) {
        close(ends[1]);
        ends[1] = high;
    }
    *held = ends[1];
    return true;
}

bool release_if_last(int held, void (*when_released)(const char *), const char *arg) {
    struct stat st;
    if (held < 0 || fstat(held, &st) != 0 || !S_ISFIFO(st.st_mode) || (fcntl(held, F_GETFL) & O_ACCMODE) != O_WRONLY)
        return false;  // the program closed it: the watcher knows best
    // A second writer of this process's own keeps the watcher waiting while
    // the lock is asked for and the release done.
    char name[64];
    snprintf(name, sizeof name, "/proc/self/fd/%d", held);
    const int probe = open(name, O_WRONLY | O_CLOEXEC);
    if (probe < 0) return false;
    close(held);
    const bool last = flock(probe, LOCK_EX | LOCK_NB) == 0;
    if (last) when_released(arg);
    close(probe);
    return last;
}

static volatile pid_t signal_target = 0;

static void pass_signal_on(int sig) {
    if (signal_target > 0) kill(signal_target, sig);
}

// Signals that would end the waiting parent go to the child instead, so
// the parent outlives it and can clean up after it.
static const int passed_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

int spawn_and_wait(const char *path, char *const argv[], char *const envp[]) {
    pid_t pid;
    int rc = posix_spawn(&pid, path, nullptr, nullptr, argv, envp);
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    signal_target = pid;
    struct sigaction pass = {}, old[sizeof passed_signals / sizeof *passed_signals];
    pass.sa_handler = pass_signal_on;
    sigemptyset(&pass.sa_mask);
    for (size_t i = 0; i < sizeof passed_signals / sizeof *passed_signals; ++i)
        sigaction(passed_signals[i], &pass, &old[i]);
    int status, waited;
    while ((waited = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    for (size_t i = 0; i < sizeof passed_signals / sizeof *passed_signals; ++i)
        sigaction(passed_signals[i], &old[i], nullptr);
    signal_target = 0;
    if (waited < 0) return -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace plat
