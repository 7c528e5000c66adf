#include "zip_extract.h"

#ifdef MOX_LIBDEFLATE
#include <libdeflate.h>
#else
#include <zlib.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <set>

#include "member_stream.h"
#include "new_file.h"
#include "platform.h"
#include "threads.h"

namespace {

unsigned le16(const unsigned char *p) { return unsigned(p[0] | (p[1] << 8)); }
unsigned long le32(const unsigned char *p) {
    return (unsigned long)p[0] | (unsigned long)p[1] << 8 | (unsigned long)p[2] << 16 | (unsigned long)p[3] << 24;
}

// The process's umask, read before the members are written.
unsigned umask_bits;

}  // namespace

size_t shlib_prefix(const std::string &name) {
    return name.compare(0, 6, "shlib/") == 0 ? 6 : name.compare(0, 7, "/shlib/") == 0 ? 7 : 0;
}

namespace {

// Where a member's compressed bytes begin; -1 when its local header is
// damaged or they run past the end of the file.
long long member_data_at(int fd, const zip_entry &e) {
    unsigned char head[30];
    if (plat::read_bytes_at(fd, head, sizeof head, (long long)e.local_header) != long(sizeof head) ||
        memcmp(head, "PK\003\004", 4) != 0)
        return -1;
    const long long at = (long long)e.local_header + 30 + le16(head + 26) + le16(head + 28);
    const long long file_size = plat::open_file_size(fd);
    if (file_size < 0 || at + (long long)e.compressed > file_size || (e.method == 0 && e.size != e.compressed) ||
        !plausible_size(e.compressed, e.size))
        return -1;
    return at;
}

}  // namespace

bool read_member(int fd, const zip_entry &e, std::string &content) {
    const long long at = member_data_at(fd, e);
    if (at < 0) return false;
    std::string data(e.compressed, '\0');
    if (plat::read_bytes_at(fd, &data[0], data.size(), at) != long(data.size())) return false;
    if (e.method == 8) {
        content.assign(e.size, '\0');
        if (!inflate_raw(data.data(), data.size(), &content[0], content.size())) return false;
    } else if (e.method == 0) {
        content.swap(data);
    } else {
        return false;
    }
    return crc32_of(content.data(), content.size()) == e.crc;
}

namespace {

// Members are inflated whole, the faster way, while those in hand take no
// more than this much memory together; the others are written as they are
// inflated, a piece at a time. A first run's memory stays within it,
// whatever the archive.
constexpr size_t whole_members_memory = 32 << 20;
std::atomic<size_t> whole_members_room{whole_members_memory};

// A member's share of that memory (its compressed and its inflated bytes),
// held from its construction on where there is room.
class memory_share {
  public:
    explicit memory_share(size_t n) : n_(n) {
        size_t room = whole_members_room.load();
        while (n <= room && !whole_members_room.compare_exchange_weak(room, room - n)) {
        }
        held_ = n <= room;
    }
    ~memory_share() {
        if (held_) whole_members_room += n_;
    }
    memory_share(const memory_share &) = delete;
    memory_share &operator=(const memory_share &) = delete;
    bool held() const { return held_; }

  private:
    size_t n_;
    bool held_;
};

// Writes the member to the new file out: from its content where that was
// read whole, else as it is inflated from its compressed bytes at at.
stream_result write_member(int fd, const extraction &e, long long at, const std::string *content, int out) {
    if (out < 0) return stream_result::not_written;
    if (!content) return stream_member(fd, at, e.method, e.compressed, e.size, e.crc, out);
    return plat::write_bytes(out, content->data(), content->size()) == long(content->size())
               ? stream_result::written
               : stream_result::not_written;
}

std::string damaged_message(const extraction &e) { return "Cannot read " + e.name + " from the archive: it is damaged"; }

// Records what went wrong with the member (err the reason it was not written).
void note_result(extraction &e, stream_result result, int err) {
    if (result == stream_result::damaged) e.error = damaged_message(e);
    if (result == stream_result::not_written) e.error = e.path + ": " + strerror(err);
}

// Closes the member's new file out (if open) once written: one found
// damaged on the way, or that could not be written (the reason err),
// leaves nothing of it.
void settle_member(extraction &e, int out, stream_result result, int err) {
    if (out >= 0) plat::close_fd(out);
    if (result != stream_result::written && out >= 0) plat::remove_file(e.path.c_str());
    if (result == stream_result::written && (e.mode & umask_bits) != 0)
        plat::set_mode(e.path.c_str(), e.mode);  // the mask took bits away
    note_result(e, result, err);
}

// Writes the member under a temporary name and renames it into place
// (new_file.h), for paths that others may be reading.
void write_as_new_file(int fd, extraction &e, long long at, const std::string *content) {
    stream_result result = stream_result::not_written;
    int err = 0;
    auto fill = [&](int out) {
        result = write_member(fd, e, at, content, out);
        err = plat::last_error();
        return result == stream_result::written;
    };
    if (write_new_file(e.path.c_str(), e.mode, fill) != new_file_result::written && result == stream_result::written) {
        result = stream_result::not_written;  // not renamed into place
        err = errno;
    }
    note_result(e, result, err ? err : errno);
}

zip_entry entry_of(const extraction &e) {
    return {0, e.name, e.method, e.crc, (unsigned long)e.compressed, (unsigned long)e.size, 0,
            (unsigned long)e.local_header, std::string()};
}

void stage_member(int fd, extraction &e) {
    const memory_share share(e.compressed + e.size);  // given back once content is gone
    std::string content;
    const zip_entry entry = entry_of(e);
    const bool whole = share.held();
    const long long at = whole ? 0 : member_data_at(fd, entry);
    errno = 0;
    if (whole ? !read_member(fd, entry, content) : at < 0) {
        e.error = errno == ENOMEM ? e.path + ": " + strerror(ENOMEM) : damaged_message(e);
        return;
    }
    if (e.as_new_file) {
        write_as_new_file(fd, e, at, whole ? &content : nullptr);
        return;
    }
    int out = plat::create_new_file(e.path.c_str(), e.mode);
    const stream_result result = write_member(fd, e, at, whole ? &content : nullptr, out);
    settle_member(e, out, result, plat::last_error());
}

// A member written a segment at a time, side by side, each into its place
// in the one file; the last segment written settles it.
struct segmented_member {
    extraction *e;
    long long data_at;  // where its compressed bytes begin
    int out;
    std::vector<long long> compressed_at, content_at;  // each segment's, from the start
    std::vector<unsigned long> crcs;
    std::atomic<size_t> left;
    std::atomic<bool> failed{false};
    std::mutex mutex;  // over the result and err
    stream_result result = stream_result::written;
    int err = 0;
};

// The work of one thread: a whole member, or one segment of one.
struct job {
    extraction *e;
    segmented_member *member;
    size_t segment;
    size_t size;  // content bytes, the largest first
};

void fail_segment(segmented_member &m, stream_result result, int err) {
    std::lock_guard<std::mutex> lock(m.mutex);
    if (m.result == stream_result::written) m.result = result, m.err = err;
    m.failed = true;
}

// CRC-32 arithmetic (bit-reflected, polynomial 0xedb88320, x^0 the top
// bit): a times b modulo the polynomial.
uint32_t times_mod_p(uint32_t a, uint32_t b) {
    uint32_t product = 0;
    for (uint32_t bit = 1u << 31; bit; bit >>= 1) {
        if (a & bit) product ^= b;
        b = b & 1 ? (b >> 1) ^ 0xedb88320u : b >> 1;
    }
    return product;
}

// The CRC-32 of bytes whose first part has CRC first and whose second part,
// of length bytes, has CRC second: first moved past length zero bytes
// (times x^(8 length)), then the second's added.
unsigned long crc32_joined(unsigned long first, unsigned long second, unsigned long long length) {
    uint32_t factor = 1u << 31, square = 1u << 23;  // x^0, x^8
    for (; length; length >>= 1, square = times_mod_p(square, square))
        if (length & 1) factor = times_mod_p(factor, square);
    return times_mod_p(factor, uint32_t(first)) ^ uint32_t(second);
}

void settle_segmented(segmented_member &m) {
    unsigned long crc = 0;
    for (size_t i = 0; i < m.crcs.size(); ++i) crc = crc32_joined(crc, m.crcs[i], m.e->segments[i].size);
    if (m.result == stream_result::written && crc != m.e->crc) m.result = stream_result::damaged;
    settle_member(*m.e, m.out, m.result, m.err);
}

void write_segment(int fd, segmented_member &m, size_t i) {
    if (!m.failed) {
        try {
            const stream_result result = stream_segment(fd, m.data_at + m.compressed_at[i], m.e->segments[i],
                                                        i + 1 == m.crcs.size(), m.out, m.content_at[i], m.crcs[i]);
            if (result != stream_result::written) fail_segment(m, result, plat::last_error());
        } catch (const std::bad_alloc &) {
            fail_segment(m, stream_result::not_written, ENOMEM);
        }
    }
    if (--m.left == 0) settle_segmented(m);
}

// The segments' jobs, once the member's file is made; nothing but the
// error where it cannot be.
void start_segmented(int fd, extraction &e, std::deque<segmented_member> &members, std::vector<job> &jobs) {
    const long long at = e.damaged_segments ? -1 : member_data_at(fd, entry_of(e));
    if (at < 0) {
        e.error = damaged_message(e);
        return;
    }
    const int out = plat::create_new_file(e.path.c_str(), e.mode);
    if (out < 0) {
        e.error = e.path + ": " + strerror(plat::last_error());
        return;
    }
    members.emplace_back();
    segmented_member &m = members.back();
    m.e = &e;
    m.data_at = at;
    m.out = out;
    m.crcs.assign(e.segments.size(), 0);
    m.left = e.segments.size();
    long long compressed = 0, content = 0;
    for (size_t i = 0; i < e.segments.size(); ++i) {
        m.compressed_at.push_back(compressed);
        m.content_at.push_back(content);
        compressed += (long long)e.segments[i].compressed;
        content += (long long)e.segments[i].size;
        jobs.push_back({&e, &m, i, e.segments[i].size});
    }
}

// Runs on threads of its own: it throws nothing.
void extract_member(int fd, extraction &e) {
    try {
        stage_member(fd, e);
    } catch (const std::bad_alloc &) {
        try {
            e.error = e.path + ": " + strerror(ENOMEM);
        } catch (const std::bad_alloc &) {
            e.error = "out of memory";  // held in the string itself
        }
    }
}

bool is_link(const zip_entry &e) { return ((e.attributes >> 16) & 0170000) == 0120000; }


// Whether a member name stays inside the directory it is written to.
bool stays_inside(const std::string &name) {
    if (name.empty() || name[0] == '/') return false;
    for (size_t at = 0; at <= name.size();) {
        size_t end = name.find('/', at);
        if (end == std::string::npos) end = name.size();
        if (name.compare(at, end - at, "..") == 0) return false;
        at = end + 1;
    }
    return true;
}

// Makes each directory of a path below base (once per run); false after a
// failure, with the reason in error.
bool make_parents(const std::string &base, const std::string &rel, bool whole, std::set<std::string> &made,
                  std::string &error) {
    size_t end = whole ? rel.size() : rel.rfind('/');
    if (end == std::string::npos) return true;
    for (size_t at = 0; at < end;) {
        size_t next = rel.find('/', at);
        if (next == std::string::npos || next > end) next = end;
        if (next > at) {
            std::string path = base + "/" + rel.substr(0, next);
            if (made.insert(path).second) {
                int err = plat::make_dir(path.c_str(), 0755);
                if (err != 0 && !(err == EEXIST && plat::is_directory(path.c_str()))) {
                    error = path + ": " + strerror(err);
                    return false;
                }
            }
        }
        at = next + 1;
    }
    return true;
}

}  // namespace

// Deflate packs at most about 1032 to 1: a damaged size asks for no huge
// buffer.
bool plausible_size(size_t len, size_t size) { return size / 1032 <= len + 64; }

// Inflates a raw deflate stream of exactly size bytes of content.
#ifdef MOX_LIBDEFLATE
// libdeflate inflates about twice as fast as zlib: a first run's largest
// members (shared libraries of a megabyte and more) take that long.
bool inflate_raw(const void *in, size_t len, void *out, size_t size) {
    libdeflate_decompressor *inflater = libdeflate_alloc_decompressor();
    if (!inflater) {
        errno = ENOMEM;
        return false;
    }
    const bool ok = libdeflate_deflate_decompress(inflater, in, len, out, size, nullptr) == LIBDEFLATE_SUCCESS;
    libdeflate_free_decompressor(inflater);
    return ok;
}

unsigned long crc32_of(const void *bytes, size_t len, unsigned long crc) {
    return libdeflate_crc32(uint32_t(crc), bytes, len);
}
#else
bool inflate_raw(const void *in, size_t len, void *out, size_t size) {
    z_stream z;
    memset(&z, 0, sizeof z);
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK) {
        errno = ENOMEM;
        return false;
    }
    z.next_in = static_cast<Bytef *>(const_cast<void *>(in));
    z.avail_in = uInt(len);
    z.next_out = static_cast<Bytef *>(out);
    z.avail_out = uInt(size);
    bool ok = inflate(&z, Z_FINISH) == Z_STREAM_END && z.total_out == size;
    inflateEnd(&z);
    return ok;
}

unsigned long crc32_of(const void *bytes, size_t len, unsigned long crc) {
    return crc32(crc, static_cast<const Bytef *>(bytes), uInt(len));
}
#endif

// Writes the members with a few threads: a first run writes hundreds of
// small files, and the file system takes them in parallel. The largest
// are taken first, so that a large library is not left to one thread at
// the end; a member in segments is shared among the threads.
void extract_all(int fd, std::vector<extraction> &work) {
    umask_bits = plat::process_umask();
    std::deque<segmented_member> members;
    std::vector<job> jobs;
    for (extraction &e : work) {
        if (e.segments.size() > 1 || e.damaged_segments)
            start_segmented(fd, e, members, jobs);
        else
            jobs.push_back({&e, nullptr, 0, e.size});
    }
    std::stable_sort(jobs.begin(), jobs.end(), [](const job &a, const job &b) { return a.size > b.size; });
    std::atomic<size_t> next{0};
    auto worker = [&] {
        for (size_t i; (i = next++) < jobs.size();) {
            if (jobs[i].member)
                write_segment(fd, *jobs[i].member, jobs[i].segment);
            else
                extract_member(fd, *jobs[i].e);
        }
    };
    unsigned threads = std::min<size_t>(std::min(8u, plat::processor_count()), jobs.size());
    std::vector<std::thread> pool;
    pool.reserve(threads);  // a running thread is never dropped by a failed allocation
    for (unsigned t = 1; t < threads; ++t) {
        std::thread helper = thread_if_possible(worker);
        if (!helper.joinable()) break;
        pool.push_back(std::move(helper));
    }
    worker();
    for (std::thread &t : pool) t.join();
}

bool segments_of(const zip_entry &e, std::vector<segment> &segments) {
    segments.clear();
    const unsigned char *field = reinterpret_cast<const unsigned char *>(e.extra.data());
    for (size_t at = 0; at + 4 <= e.extra.size();) {
        const size_t length = le16(field + at + 2);
        if (length > e.extra.size() - at - 4) return false;
        if (le16(field + at) == 0x786d) {
            if (length == 0 || length % 8 || e.method != 8) return false;
            unsigned long long compressed = 0, size = 0;
            for (size_t i = at + 4; i < at + 4 + length; i += 8) {
                segments.push_back({le32(field + i), le32(field + i + 4)});
                if (!segments.back().compressed || !segments.back().size) return false;
                compressed += segments.back().compressed;
                size += segments.back().size;
            }
            return compressed == e.compressed && size == e.size;
        }
        at += 4 + length;
    }
    return true;
}

bool walk_central_directory(const unsigned char *cd, size_t len, size_t count,
                            const std::function<void(const zip_entry &)> &visit) {
    size_t pos = 0;
    for (size_t i = 0; i < count; ++i) {
        if (pos + 46 > len || memcmp(cd + pos, "PK\001\002", 4) != 0) return false;
        const unsigned char *e = cd + pos;
        const size_t name_len = le16(e + 28);
        if (pos + 46 + name_len > len) return false;
        const char *text = reinterpret_cast<const char *>(e + 46);
        visit({pos, std::string(text, name_len), int(le16(e + 10)), le32(e + 16), le32(e + 20), le32(e + 24),
               le32(e + 38), le32(e + 42), std::string(text + name_len, std::min<size_t>(le16(e + 30), len - pos - 46 - name_len))});
        pos += 46 + name_len + le16(e + 30) + le16(e + 32);
    }
    return true;
}

namespace {

// The member of the entry to write as a new file at path.
extraction extraction_of(const zip_entry &e, const std::string &path, unsigned mode) {
    extraction x{(long long)e.local_header, e.method, size_t(e.compressed), size_t(e.size), e.crc, e.name, path, mode,
                 std::string(), false, {}, false};
    x.damaged_segments = !segments_of(e, x.segments);
    return x;
}

}  // namespace

std::vector<extraction> tree_work(const unsigned char *cd, size_t len, size_t count, const std::string &dir,
                                  const std::string &native_suffix, std::vector<std::string> &errors) {
    std::vector<extraction> work;
    std::set<std::string> made;
    auto ends_with = [](const std::string &s, const std::string &end) {
        return s.size() > end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
    };
    bool whole = walk_central_directory(cd, len, count, [&](const zip_entry &e) {
        const std::string &name = e.name;
        if (!stays_inside(name)) return;
        const bool is_dir = name.back() == '/';
        if (is_link(e) || shlib_prefix(name) || ends_with(name, native_suffix)) return;
        std::string error;
        if (!make_parents(dir, name, is_dir, made, error)) {
            errors.push_back(error);
            return;
        }
        if (!is_dir) work.push_back(extraction_of(e, dir + "/" + name, 0644));
    });
    if (!whole) errors.push_back("damaged central directory");
    return work;
}

std::vector<std::string> extract_tree(int fd, const unsigned char *cd, size_t len, size_t count, const std::string &dir,
                                      const std::string &native_suffix) {
    std::vector<std::string> errors;
    std::vector<extraction> work = tree_work(cd, len, count, dir, native_suffix, errors);
    if (errors.empty()) extract_all(fd, work);
    for (const extraction &x : work)
        if (!x.error.empty()) errors.push_back(x.error);
    return errors;
}

std::vector<extraction> shared_library_work(const unsigned char *cd, size_t len, size_t count, const std::string &dir) {
    std::vector<extraction> work;
    walk_central_directory(cd, len, count, [&](const zip_entry &e) {
        const size_t start = shlib_prefix(e.name);
        if (!start || is_link(e) || e.name.size() == start || e.name.find('/', start) != std::string::npos) return;
        const std::string leaf = e.name.substr(start);
        if (leaf == "." || leaf == "..") return;
        work.push_back(extraction_of(e, dir + "/" + leaf, 0755));
    });
    return work;
}

const char search_path_marker[] = "libraries-need-search-path";

void note_libraries_needing_each_other(const char *dir, const std::vector<std::string> &names) {
    if (!plat::libraries_need_each_other(dir, names)) return;
    const std::string marker = std::string(dir) + plat::dir_sep + search_path_marker;
    int fd = plat::create_new_file(marker.c_str(), 0600);
    if (fd >= 0) plat::close_fd(fd);
}

bool read_central_directory(int fd, long long end, std::string &cd, size_t &count) {
    const long long tail_length = end < 65557 ? end : 65557;  // the end record and the longest comment
    std::string tail(size_t(tail_length), '\0');
    if (tail_length < 22 || plat::read_bytes_at(fd, &tail[0], tail.size(), end - tail_length) != long(tail.size()))
        return false;
    size_t at = tail.rfind(std::string("PK\005\006", 4));
    if (at == std::string::npos || tail.size() - at < 22) return false;
    const unsigned char *e = reinterpret_cast<const unsigned char *>(tail.data()) + at;
    count = le16(e + 10);
    const unsigned long size = le32(e + 12), offset = le32(e + 16);
    if ((long long)(offset + size) > end - tail_length + (long long)at) return false;
    cd.assign(size, '\0');
    return plat::read_bytes_at(fd, &cd[0], size, (long long)offset) == long(size);
}
