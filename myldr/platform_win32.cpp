// Windows implementation of the native platform layer. Paths and names are
// UTF-8 texts inside the native stages; they go to the system as wide
// characters, so that no name outside the code page loses characters (a
// text that is no UTF-8 is taken in the code page, as the narrow calls would).
#include "platform.h"

#include <windows.h>
#include <aclapi.h>
#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace plat {

namespace {

std::wstring wide(const char *text) {
    for (UINT page : {UINT(CP_UTF8), UINT(CP_ACP)}) {
        const DWORD flags = page == CP_UTF8 ? MB_ERR_INVALID_CHARS : 0;
        int n = MultiByteToWideChar(page, flags, text, -1, nullptr, 0);
        if (n <= 0) continue;
        std::wstring out(size_t(n), L'\0');
        MultiByteToWideChar(page, flags, text, -1, &out[0], n);
        out.resize(size_t(n - 1));
        return out;
    }
    return std::wstring();
}

std::string narrow(const wchar_t *text) {
    int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 0) return std::string();
    std::string out(size_t(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, &out[0], n, nullptr, nullptr);
    out.resize(size_t(n - 1));
    return out;
}

bool copy_out(const std::string &text, char *buf, size_t size) {
    if (text.empty() || text.size() + 1 > size) return false;
    memcpy(buf, text.c_str(), text.size() + 1);
    return true;
}

bool stat_of(const char *path, struct _stat64 *st) { return _wstat64(wide(path).c_str(), st) == 0; }

DWORD attributes_of(const char *path) { return GetFileAttributesW(wide(path).c_str()); }

bool is_link(DWORD attributes) {
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// The security identifier of this process's user, in a buffer of its own.
PSID own_user_sid() {
    static std::vector<char> buffer;
    if (!buffer.empty()) return reinterpret_cast<TOKEN_USER *>(buffer.data())->User.Sid;
    HANDLE token;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return nullptr;
    DWORD n = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &n);
    buffer.resize(n);
    const bool ok = GetTokenInformation(token, TokenUser, buffer.data(), n, &n);
    CloseHandle(token);
    if (!ok) {
        buffer.clear();
        return nullptr;
    }
    return reinterpret_cast<TOKEN_USER *>(buffer.data())->User.Sid;
}

// Whether the file's owner is this user, or the administrators (who own
// what an elevated process of the same user makes).
bool owned_by_this_user(const char *path) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    std::wstring name = wide(path);
    if (GetNamedSecurityInfoW(name.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                              nullptr, &descriptor) != ERROR_SUCCESS)
        return false;
    PSID self = own_user_sid();
    bool ok = self && owner && (EqualSid(owner, self) || IsWellKnownSid(owner, WinBuiltinAdministratorsSid));
    LocalFree(descriptor);
    return ok;
}

HANDLE handle_for_identity(const char *path) {
    return CreateFileW(wide(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

bool file_index(const char *path, BY_HANDLE_FILE_INFORMATION *info) {
    HANDLE h = handle_for_identity(path);
    if (h == INVALID_HANDLE_VALUE) return false;
    const bool ok = GetFileInformationByHandle(h, info);
    CloseHandle(h);
    return ok;
}

// A file time (100 ns steps from 1601) in nanoseconds since 1970.
long long unix_ns(FILETIME t) {
    return (((long long)t.dwHighDateTime << 32 | t.dwLowDateTime) - 116444736000000000LL) * 100;
}

// The extensions of files the system starts as programs.
bool has_program_extension(const char *path) {
    const char *dot = strrchr(path, '.');
    if (!dot || strpbrk(dot, "\\/")) return false;
    for (const char *ext : {".exe", ".com", ".bat", ".cmd"})
        if (_stricmp(dot, ext) == 0) return true;
    return false;
}

}  // namespace

char **&environment() { return _environ; }

// Environment names ignore case on this platform (`Path` is `PATH`).
bool env_name_matches(const char *entry, const char *name, size_t n) { return _strnicmp(entry, name, n) == 0; }

void set_system_env(const char *name, const char *value) {
    const std::string entry = std::string(name) + "=" + (value ? value : "");
    _putenv(entry.c_str());
}

bool identify_file(const char *path, file_identity *id) {
    struct _stat64 st;
    BY_HANDLE_FILE_INFORMATION info;
    if (!stat_of(path, &st) || !(st.st_mode & _S_IFREG) || !file_index(path, &info)) return false;
    id->device = info.dwVolumeSerialNumber;
    id->inode = (unsigned long long)info.nFileIndexHigh << 32 | info.nFileIndexLow;
    id->size = (long long)st.st_size;
    id->mtime_ns = unix_ns(info.ftLastWriteTime);
    id->ctime_ns = unix_ns(info.ftCreationTime);
    return true;
}

long long now_ns() {
    FILETIME t;
    GetSystemTimePreciseAsFileTime(&t);
    return unix_ns(t);
}

bool exists(const char *path) { return attributes_of(path) != INVALID_FILE_ATTRIBUTES; }

bool is_directory(const char *path) {
    struct _stat64 st;
    return stat_of(path, &st) && (st.st_mode & _S_IFDIR);
}

bool is_regular_file(const char *path) {
    struct _stat64 st;
    return stat_of(path, &st) && (st.st_mode & _S_IFREG);
}

bool can_read(const char *path) { return _waccess(wide(path).c_str(), 4) == 0; }
bool can_write(const char *path) { return _waccess(wide(path).c_str(), 2) == 0; }
// No permission bit says it here: a regular file that the system would start.
bool can_execute(const char *path) { return is_regular_file(path) && has_program_extension(path); }

const char *unsafe_dir_reason(const char *path) {
    const DWORD attributes = attributes_of(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) return "No such file or directory";
    if (is_link(attributes)) return "it is a symbolic link";
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return "it is not a directory";
    if (!owned_by_this_user(path)) return "it is owned by another user";
    return nullptr;
}

// The base directory resolved to its full path; a link on the way owned by
// another user could be pointed elsewhere at any time.
const char *unsafe_base_reason(const char *path, char **resolved) {
    std::wstring name = wide(path);
    wchar_t full[path_limit];
    DWORD n = GetFullPathNameW(name.c_str(), path_limit, full, nullptr);
    if (n == 0 || n >= path_limit) return "the path is too long";
    std::string text = narrow(full);
    for (size_t i = 1; i <= text.size(); ++i) {
        if (i < text.size() && text[i] != '\\' && text[i] != '/') continue;
        std::string prefix = text.substr(0, i);
        if (is_link(attributes_of(prefix.c_str())) && !owned_by_this_user(prefix.c_str()))
            return "it is reached through a symbolic link owned by another user";
    }
    if (!is_directory(text.c_str())) return "No such file or directory";
    *resolved = strdup(text.c_str());
    return nullptr;
}

// A number of the user for names only (no user has one here): a digest of
// the user's security identifier.
unsigned user_id() {
    PSID sid = own_user_sid();
    unsigned h = 2166136261u;
    if (!sid) return 0;
    const unsigned char *p = static_cast<const unsigned char *>(sid);
    for (DWORD i = 0; i < GetLengthSid(sid); ++i) h = (h ^ p[i]) * 16777619u;
    return h;
}

// Threads' stacks are reserved address space only here.
void small_thread_stacks(bool) {}

// No set-user-ID files, noexec mounts or small descriptor limits here.
bool runs_with_raised_rights() { return false; }
bool on_noexec_mount(const char *) { return false; }
unsigned free_descriptors(unsigned enough) { return enough; }
unsigned long long descriptor_limit() { return ~0ULL; }

// "C:\x", "\\server\share" and "\x" (the current drive's root).
bool is_absolute(const char *path) {
    const bool drive = ((path[0] | 0x20) >= 'a' && (path[0] | 0x20) <= 'z') && path[1] == ':';
    return path[0] == '\\' || path[0] == '/' || (drive && (path[2] == '\\' || path[2] == '/'));
}

const char *system_temp_dir() {
    static std::string dir;
    wchar_t path[path_limit];
    DWORD n = GetTempPathW(path_limit, path);
    if (dir.empty() && n > 0 && n < path_limit) dir = narrow(path);
    while (dir.size() > 3 && (dir.back() == '\\' || dir.back() == '/')) dir.pop_back();
    return dir.c_str();
}

bool current_dir(char *buf, size_t size) {
    wchar_t here[path_limit];
    return _wgetcwd(here, path_limit) && copy_out(narrow(here), buf, size);
}

int make_dir(const char *path, unsigned mode) {
    (void)mode;  // the directory's access comes from its parent's here
    return _wmkdir(wide(path).c_str()) == 0 ? 0 : errno;
}

int open_for_read(const char *path) { return _wopen(wide(path).c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT); }

long read_bytes(int fd, void *buf, size_t n) { return _read(fd, buf, unsigned(n)); }

// Reads or writes (ReadFile or WriteFile) all n bytes at an offset, leaving
// the descriptor's position to others: threads read one archive, and write
// the frames of one file, side by side.
template <typename Transfer>
long transfer_at(int fd, char *p, size_t n, long long offset, Transfer transfer) {
    HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    size_t done = 0;
    while (done < n) {
        OVERLAPPED at = {};
        const long long where = offset + (long long)done;
        at.Offset = DWORD(where);
        at.OffsetHigh = DWORD(where >> 32);
        DWORD moved = 0;
        const DWORD want = DWORD(n - done > 0x40000000 ? 0x40000000 : n - done);
        if (!transfer(h, p + done, want, &moved, &at) || moved == 0) return done ? long(done) : (moved == 0 ? 0 : -1);
        done += moved;
    }
    return long(done);
}

long read_bytes_at(int fd, void *buf, size_t n, long long offset) {
    return transfer_at(fd, static_cast<char *>(buf), n, offset,
                       [](HANDLE h, char *p, DWORD want, DWORD *got, OVERLAPPED *at) {
                           return ReadFile(h, p, want, got, at);
                       });
}

long write_bytes_at(int fd, const void *buf, size_t n, long long offset) {
    return transfer_at(fd, const_cast<char *>(static_cast<const char *>(buf)), n, offset,
                       [](HANDLE h, char *p, DWORD want, DWORD *put, OVERLAPPED *at) {
                           return WriteFile(h, p, want, put, at);
                       });
}

long long open_file_size(int fd) { return _filelengthi64(fd); }

unsigned processor_count() {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info.dwNumberOfProcessors > 0 ? unsigned(info.dwNumberOfProcessors) : 1;
}

int current_processor() { return -1; }
void move_off_processor(int) {}

long write_bytes(int fd, const void *buf, size_t n) {
    const char *p = static_cast<const char *>(buf);
    size_t done = 0;
    while (done < n) {
        int w = _write(fd, p + done, unsigned(n - done > 0x40000000 ? 0x40000000 : n - done));
        if (w <= 0) return done ? long(done) : -1;
        done += size_t(w);
    }
    return long(done);
}

unsigned process_umask() {
    int mask = _umask(0);
    _umask(mask);
    return unsigned(mask);
}

int create_new_file(const char *path, unsigned mode) {
    const int permission = (mode & 0200) ? _S_IREAD | _S_IWRITE : _S_IREAD;
    int fd = _wopen(wide(path).c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT, permission);
    if (fd == 0) {  // 0 means failure to the callers: move it off descriptor 0
        int moved = _dup(fd);
        _close(fd);
        fd = moved;
    }
    return fd;
}

long long regular_file_size(const char *path) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(wide(path).c_str(), GetFileExInfoStandard, &data)) return -1;
    if (data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) return -1;
    return (long long)data.nFileSizeHigh << 32 | data.nFileSizeLow;
}

bool same_file(const char *a, const char *b) {
    BY_HANDLE_FILE_INFORMATION x, y;
    return file_index(a, &x) && file_index(b, &y) && x.dwVolumeSerialNumber == y.dwVolumeSerialNumber &&
           x.nFileIndexHigh == y.nFileIndexHigh && x.nFileIndexLow == y.nFileIndexLow;
}

// Replaces an existing target, as rename does elsewhere.
bool rename_file(const char *from, const char *to) {
    return MoveFileExW(wide(from).c_str(), wide(to).c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

void close_fd(int fd) { _close(fd); }

// Links need a right that most accounts lack: none are read or made.
bool read_link(const char *, std::string &) { return false; }
bool make_symlink(const char *, const char *) { return false; }

// The C runtime's descriptors are not inherited by programs started with
// them: the descriptor stays as it is.
int move_descriptor_above(int fd, int) { return fd; }
int memory_file(const void *, size_t) { return -1; }
void set_mode(const char *path, unsigned mode) { _wchmod(wide(path).c_str(), (mode & 0200) ? _S_IREAD | _S_IWRITE : _S_IREAD); }
bool remove_file(const char *path) { return _wunlink(wide(path).c_str()) == 0; }
bool remove_dir(const char *path) { return _wrmdir(wide(path).c_str()) == 0; }
int last_error() { return errno; }

const char *c_library_version() { return nullptr; }
unsigned process_id() { return unsigned(GetCurrentProcessId()); }

bool process_exists(unsigned pid) {
    HANDLE h = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, DWORD(pid));
    if (!h) return GetLastError() == ERROR_ACCESS_DENIED;
    const bool running = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
    CloseHandle(h);
    return running;
}

bool login_name(char *buf, size_t size) {
    wchar_t name[256];
    DWORD n = 256;
    return GetUserNameW(name, &n) && copy_out(narrow(name), buf, size);
}

bool self_path(char *buf, size_t size) {
    wchar_t path[path_limit];
    DWORD n = GetModuleFileNameW(nullptr, path, path_limit);
    return n > 0 && n < path_limit && copy_out(narrow(path), buf, size);
}

bool resolved_path(const char *path, char *buf, size_t size) {
    wchar_t full[path_limit];
    DWORD n = GetFullPathNameW(wide(path).c_str(), path_limit, full, nullptr);
    return n > 0 && n < path_limit && plat::exists(path) && copy_out(narrow(full), buf, size);
}
bool exec_path(char *, size_t) { return false; }  // no links to start a program through

struct dir_listing {
    intptr_t find;
    _wfinddata64_t entry;
    bool pending;  // the entry _wfindfirst64 gave is not yet returned
    std::string name;
};

dir_listing *list_open(const char *path) {
    // A directory reached through a link is never listed.
    const DWORD attributes = attributes_of(path);
    if (attributes == INVALID_FILE_ATTRIBUTES || is_link(attributes) || !(attributes & FILE_ATTRIBUTE_DIRECTORY))
        return nullptr;
    auto *d = new dir_listing{};
    d->find = _wfindfirst64((wide(path) + L"\\*").c_str(), &d->entry);
    if (d->find == -1) {
        delete d;
        return nullptr;
    }
    d->pending = true;
    return d;
}

// The entry's attributes are the system's own (a link's included).
bool list_next(dir_listing *d, const char **name, bool *is_dir) {
    if (!d->pending && _wfindnext64(d->find, &d->entry) != 0) return false;
    d->pending = false;
    d->name = narrow(d->entry.name);
    *name = d->name.c_str();
    *is_dir = (d->entry.attrib & _A_SUBDIR) && !is_link(d->entry.attrib);
    return true;
}

void list_close(dir_listing *d) {
    _findclose(d->find);
    delete d;
}

unsigned long long image_end(const unsigned char *, size_t) { return 0; }

bool system_has_library(const char *name) {
    HMODULE h = LoadLibraryW(wide(name).c_str());
    if (h) FreeLibrary(h);
    return h != nullptr;
}

// GetModuleHandle takes no reference of its own.
void *loaded_library(const char *name) { return reinterpret_cast<void *>(GetModuleHandleW(wide(name).c_str())); }

void release_library(void *handle) { FreeLibrary(static_cast<HMODULE>(handle)); }

// Windows counts a program's unmodified image pages apart from its own
// memory: nothing to do.
void release_image_pages(const void *, size_t) {}

// A library's symbols are its own on Windows, and bound when it is loaded:
// global and bind_now make no difference. It is loaded by its full path
// (a path without a drive would be searched for by its name, and found
// first in the program's or the current directory), and the libraries it
// needs are looked for beside it first.
void *load_library(const char *path, bool, bool) {
    const std::wstring given = wide(path);
    wchar_t full[32768];
    const DWORD n = GetFullPathNameW(given.c_str(), 32768, full, nullptr);
    if (n == 0 || n >= 32768) return nullptr;
    return reinterpret_cast<void *>(LoadLibraryExW(full, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH));
}

void *library_symbol(void *library, const char *name) {
    return reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(library), name));
}

// Windows reads the search path (PATH) at each load: nothing to do.
void load_needed_libraries_from(const char *, const char *) {}
void load_libraries_from(const char *, const std::vector<std::string> &) {}
bool libraries_need_each_other(const char *, const std::vector<std::string> &) { return false; }

namespace {

// An argument as the child's runtime splits its command line back into it:
// quoted where it holds a blank or a quote, its backslashes doubled before
// a quote and at the end.
std::wstring quoted_argument(const std::wstring &arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
    std::wstring out = L"\"";
    size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        out.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
        backslashes = 0;
        out += c;
    }
    out.append(2 * backslashes, L'\\');
    return out + L"\"";
}

}  // namespace

// The system gives a child one command line: the arguments are quoted so
// that its runtime splits it into the same vector.
int spawn_and_wait(const char *path, char *const argv[], char *const envp[]) {
    std::vector<std::wstring> args, env;
    for (int i = 0; argv[i]; ++i) args.push_back(quoted_argument(wide(argv[i])));
    for (int i = 0; envp && envp[i]; ++i) env.push_back(wide(envp[i]));
    std::vector<const wchar_t *> arg_ptrs, env_ptrs;
    for (const std::wstring &a : args) arg_ptrs.push_back(a.c_str());
    for (const std::wstring &e : env) env_ptrs.push_back(e.c_str());
    arg_ptrs.push_back(nullptr);
    env_ptrs.push_back(nullptr);
    intptr_t status = _wspawnvpe(_P_WAIT, wide(path).c_str(), arg_ptrs.data(), env_ptrs.data());
    // A file that is there but no program: some runtimes say EINVAL.
    if (status < 0 && errno == EINVAL && is_regular_file(path)) errno = ENOEXEC;
    return status < 0 ? -1 : int(status);
}

// No process replaces itself here: the program runs as a child, and this
// process ends with its status.
int exec_program(const char *path, char *const argv[], char *const envp[]) {
    int status = spawn_and_wait(path, argv, envp);
    if (status < 0) return -1;
    exit(status);
}

void set_process_name(const char *name) { (void)name; }  // the list shows the file's name

// The system looks in its own directories whatever PATH says.
std::string default_search_path() { return std::string(); }

// The runtime gives a process closed standard handles no descriptors.
int hold_standard_descriptors() { return 0; }
void release_standard_descriptors(int held) { (void)held; }

// No address-space limit of that kind here.
void report_crash_out_of_memory(const std::string &message) { (void)message; }

// No process here is started by forking.
void notice_forks() {}
bool has_forked() { return false; }

// None is started here: the caller then waits for the program and cleans
// up itself.
bool start_release_watcher(void (*when_released)(const char *), const char *arg, char **argv, int *held) {
    (void)when_released;
    (void)arg;
    (void)argv;
    *held = -1;
    return false;
}

bool release_if_last(int held, void (*when_released)(const char *), const char *arg) {
    (void)held;
    (void)when_released;
    (void)arg;
    return false;
}

}  // namespace plat
