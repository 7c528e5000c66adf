#include "digest_cache.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "env_store.h"
#include "new_file.h"
#include "paths.h"
#include "platform.h"
#include "sha1.h"

namespace {

// A file changed this recently may still be changing within one time stamp:
// MOX_DIGEST_SETTLE_MS, 2000 unless set (tests shorten it).
long long settle_ns() {
    long long ms = 2000;
    setting_number(env_get("MOX_DIGEST_SETTLE_MS"), &ms);
    return ms > LLONG_MAX / 1000000 ? LLONG_MAX : ms * 1000000;
}

char *record_path(const char *dir, const plat::file_identity &id, const char *suffix) {
    size_t n = strlen(dir) + 96;
    char *path = new_storage(n);
    snprintf(path, n, "%s/digests/%llx-%llx%s", dir, id.device, id.inode, suffix);
    return path;
}

// "size mtime ctime digest": the key and the value of a record.
void record_text(const plat::file_identity &id, const char *hex, char *out, size_t size) {
    snprintf(out, size, "%lld %lld %lld %s\n", id.size, id.mtime_ns, id.ctime_ns, hex);
}

bool read_record(const char *path, const plat::file_identity &id, char hex[41]) {
    int fd = plat::open_for_read(path);
    if (fd < 0) return false;
    char text[160] = {0};
    long n = plat::read_bytes(fd, text, sizeof text - 1);
    plat::close_fd(fd);
    if (n <= 0) return false;
    char expected[160];
    record_text(id, "", expected, sizeof expected);
    size_t key = strlen(expected) - 1;  // without the line end
    if (strncmp(text, expected, key) != 0 || strlen(text) != key + 41) return false;
    memcpy(hex, text + key, 40);
    hex[40] = '\0';
    return true;
}

// Written as a new file; a failure only costs the next start a hash.
void write_record(const char *dir, const char *path, const plat::file_identity &id, const char *hex) {
    char digests[plat::path_limit];
    snprintf(digests, sizeof digests, "%s/digests", dir);
    plat::make_dir(digests, 0700);
    char text[160];
    record_text(id, hex, text, sizeof text);
    write_new_file(path, 0600, [&text](int fd) { return plat::write_bytes(fd, text, strlen(text)) == long(strlen(text)); });
}

}  // namespace

bool recorded_file_digest(const char *dir, const char *path, char hex[41]) {
    plat::file_identity id;
    return plat::identify_file(path, &id) && read_record(record_path(dir, id, ""), id, hex);
}

bool computed_file_digest(const char *dir, const char *path, char hex[41]) {
    plat::file_identity id;
    if (!plat::identify_file(path, &id)) return sha1_file_hex(path, hex);
    if (!sha1_file_hex(path, hex)) return false;
    plat::file_identity after;
    long long now_ns = plat::now_ns();
    if (plat::identify_file(path, &after) && after.size == id.size && after.mtime_ns == id.mtime_ns &&
        after.ctime_ns == id.ctime_ns && now_ns - id.ctime_ns > settle_ns())
        write_record(dir, record_path(dir, id, ""), id, hex);
    return true;
}

bool cached_file_digest(const char *dir, const char *path, char hex[41]) {
    return recorded_file_digest(dir, path, hex) || computed_file_digest(dir, path, hex);
}
