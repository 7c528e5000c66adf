// Routines the host gives the bootstrap and the runtime, so that start-up
// loads no extension of its own: indexing an archive's directory, inflating
// its members, handing the program's text to the parser, and the
// interpreter's build facts.
#include "host.h"

#include <XSUB.h>
#include <zlib.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform.h"

namespace {

// The program text that takes the place of the bootstrap's "__END__" line,
// and how much of it the parser has read. It is handed out a line at a time,
// as a source file is read (here-documents are read on from the next line).
SV *hand_over_text;
STRLEN hand_over_at;

bool is_end_line(const char *line, STRLEN len) {
    static const char token[] = "__END__";
    const STRLEN n = sizeof token - 1;
    if (len < n || memcmp(line, token, n) != 0) return false;
    line += n;
    len -= n;
    if (len && *line == '\r') ++line, --len;
    return len == 0 || (len == 1 && *line == '\n');
}

// Appends the next line of the program text (at most maxlen bytes when
// the parser asks for a block).
void give_next_line(pTHX_ SV *buf_sv, int maxlen) {
    const char *text = SvPVX(hand_over_text) + hand_over_at;
    const STRLEN left = SvCUR(hand_over_text) - hand_over_at;
    const char *nl = static_cast<const char *>(memchr(text, '\n', left));
    STRLEN n = nl ? STRLEN(nl - text) + 1 : left;
    if (maxlen > 0 && n > STRLEN(maxlen)) n = STRLEN(maxlen);
    sv_catpvn(buf_sv, text, n);
    hand_over_at += n;
}

I32 hand_over_filter(pTHX_ int idx, SV *buf_sv, int maxlen) {
    if (hand_over_text && hand_over_at > 0) {
        if (hand_over_at < SvCUR(hand_over_text)) {
            give_next_line(aTHX_ buf_sv, maxlen);
            return 1;
        }
        SvREFCNT_dec(hand_over_text);
        hand_over_text = nullptr;
    }
    const STRLEN before = SvCUR(buf_sv);
    I32 status = FILTER_READ(idx + 1, buf_sv, maxlen);
    if (status > 0 && hand_over_text && hand_over_at == 0 &&
        is_end_line(SvPVX(buf_sv) + before, SvCUR(buf_sv) - before)) {
        SvCUR_set(buf_sv, before);
        give_next_line(aTHX_ buf_sv, maxlen);
    }
    return status;
}

// Whether a content size is possible for a stream of len bytes (deflate
// packs at most about 1032 to 1): a damaged size asks for no huge buffer.
bool plausible_size(size_t len, size_t size) { return size / 1032 <= len + 64; }

// Inflates a raw deflate stream of exactly size bytes of content.
bool inflate_raw(const void *in, size_t len, void *out, size_t size) {
    z_stream z;
    memset(&z, 0, sizeof z);
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return false;
    z.next_in = static_cast<Bytef *>(const_cast<void *>(in));
    z.avail_in = uInt(len);
    z.next_out = static_cast<Bytef *>(out);
    z.avail_out = uInt(size);
    bool ok = inflate(&z, Z_FINISH) == Z_STREAM_END && z.total_out == size;
    inflateEnd(&z);
    return ok;
}

// One archive member to write to a new file.
struct extraction {
    long long local_header;
    int method;
    size_t compressed, size;
    unsigned long crc;
    std::string name, path;
    unsigned mode;
    std::string error;
};

unsigned le16(const unsigned char *p) { return unsigned(p[0] | (p[1] << 8)); }

// The process's umask, read before the members are written.
unsigned umask_bits;

void extract_member(int fd, extraction &e) {
    const std::string damaged = "Cannot read " + e.name + " from the archive: it is damaged";
    unsigned char head[30];
    if (plat::read_bytes_at(fd, head, sizeof head, e.local_header) != long(sizeof head) ||
        memcmp(head, "PK\003\004", 4) != 0) {
        e.error = damaged;
        return;
    }
    const long long at = e.local_header + 30 + le16(head + 26) + le16(head + 28);
    const long long file_size = plat::open_file_size(fd);
    if (file_size < 0 || at + (long long)e.compressed > file_size ||
        (e.method == 0 && e.size != e.compressed) || !plausible_size(e.compressed, e.size)) {
        e.error = damaged;
        return;
    }
    std::vector<unsigned char> data(e.compressed), content;
    if (plat::read_bytes_at(fd, data.data(), data.size(), at) != long(data.size())) {
        e.error = damaged;
        return;
    }
    if (e.method == 8) {
        content.resize(e.size);
        if (!inflate_raw(data.data(), data.size(), content.data(), content.size())) {
            e.error = damaged;
            return;
        }
    } else if (e.method == 0) {
        content.swap(data);
    } else {
        e.error = damaged;
        return;
    }
    if (crc32(0L, content.data(), uInt(content.size())) != e.crc) {
        e.error = damaged;
        return;
    }
    int out = plat::create_new_file(e.path.c_str(), e.mode);
    bool ok = out >= 0 && plat::write_bytes(out, content.data(), content.size()) == long(content.size());
    if (out >= 0) plat::close_fd(out);
    if (ok && (e.mode & umask_bits) != 0) plat::set_mode(e.path.c_str(), e.mode);  // the mask took bits away
    if (!ok) e.error = e.path + ": " + strerror(plat::last_error());
}

// Writes the members with a few threads: a first run writes hundreds of
// small files, and the file system takes them in parallel.
void extract_all(int fd, std::vector<extraction> &work) {
    umask_bits = plat::process_umask();
    std::atomic<size_t> next{0};
    auto worker = [&] {
        for (size_t i; (i = next++) < work.size();) extract_member(fd, work[i]);
    };
    unsigned threads = std::min<size_t>(std::min(8u, plat::processor_count()), work.size());
    std::vector<std::thread> pool;
    for (unsigned t = 1; t < threads; ++t) pool.emplace_back(worker);
    worker();
    for (std::thread &t : pool) t.join();
}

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

// EXTRACT_TREE(fd, central directory, count, dir, dlext): every member below
// dir under its own name, as a program that reads files by path expects.
// Names that would leave dir are passed over, and so are links, native
// libraries and shlib/ members, which are written where they are loaded
// from. The messages of what failed.
extern "C" XS(XS_Internals_MOX_EXTRACT_TREE) {
    dXSARGS;
    if (items != 5) croak_xs_usage(cv, "fd, directory, count, dir, dlext");
    const int fd = int(SvIV(ST(0)));
    STRLEN len;
    const unsigned char *cd = reinterpret_cast<const unsigned char *>(SvPVbyte(ST(1), len));
    const UV count = SvUV(ST(2));
    const std::string dir = SvPV_nolen(ST(3));
    const std::string native_suffix = std::string(".") + SvPV_nolen(ST(4));
    auto le32 = [](const unsigned char *p) { return (unsigned long)p[0] | (unsigned long)p[1] << 8 |
                                                    (unsigned long)p[2] << 16 | (unsigned long)p[3] << 24; };
    std::vector<extraction> work;
    std::vector<std::string> errors;
    std::set<std::string> made;
    STRLEN pos = 0;
    for (UV i = 0; i < count; ++i) {
        if (pos + 46 > len || memcmp(cd + pos, "PK\001\002", 4) != 0) {
            errors.push_back("damaged central directory");
            break;
        }
        const unsigned char *e = cd + pos;
        const STRLEN name_len = le16(e + 28);
        if (pos + 46 + name_len > len) {
            errors.push_back("damaged central directory");
            break;
        }
        const std::string name(reinterpret_cast<const char *>(e + 46), name_len);
        pos += 46 + name_len + le16(e + 30) + le16(e + 32);
        if (!stays_inside(name)) continue;
        const bool is_dir = name.back() == '/';
        const bool is_link = ((le32(e + 38) >> 16) & 0170000) == 0120000;
        const bool native = name.compare(0, 6, "shlib/") == 0 || name.compare(0, 7, "/shlib/") == 0 ||
                            (name.size() > native_suffix.size() &&
                             name.compare(name.size() - native_suffix.size(), native_suffix.size(), native_suffix) == 0);
        if (is_link || native) continue;
        std::string error;
        if (!make_parents(dir, name, is_dir, made, error)) {
            errors.push_back(error);
            continue;
        }
        if (is_dir) continue;
        work.push_back({(long long)le32(e + 42), int(le16(e + 10)), size_t(le32(e + 20)), size_t(le32(e + 24)),
                        le32(e + 16), name, dir + "/" + name, 0644, std::string()});
    }
    if (errors.empty()) extract_all(fd, work);
    for (const extraction &x : work)
        if (!x.error.empty()) errors.push_back(x.error);
    SP -= items;
    EXTEND(SP, SSize_t(errors.size()));
    for (const std::string &error : errors) mPUSHp(error.data(), error.size());
    XSRETURN(int(errors.size()));
}

// EXTRACT(fd, [[local header offset, method, compressed size, size, crc,
// name, path, mode], ...]): writes each member's content, checked against
// its CRC, to a new file at its path; the messages of those that failed.
extern "C" XS(XS_Internals_MOX_EXTRACT) {
    dXSARGS;
    if (items != 2 || !SvROK(ST(1)) || SvTYPE(SvRV(ST(1))) != SVt_PVAV) croak_xs_usage(cv, "fd, members");
    const int fd = int(SvIV(ST(0)));
    AV *list = reinterpret_cast<AV *>(SvRV(ST(1)));
    std::vector<extraction> work;
    for (SSize_t i = 0; i <= av_len(list); ++i) {
        SV **item = av_fetch(list, i, 0);
        if (!item || !SvROK(*item) || SvTYPE(SvRV(*item)) != SVt_PVAV) croak("EXTRACT: not a member entry");
        AV *entry = reinterpret_cast<AV *>(SvRV(*item));
        auto field = [&](int k) {
            SV **v = av_fetch(entry, k, 0);
            if (!v) croak("EXTRACT: incomplete member entry");
            return *v;
        };
        work.push_back({(long long)SvIV(field(0)), int(SvIV(field(1))), size_t(SvUV(field(2))), size_t(SvUV(field(3))),
                        (unsigned long)SvUV(field(4)), SvPV_nolen(field(5)), SvPV_nolen(field(6)),
                        unsigned(SvUV(field(7))), std::string()});
    }
    extract_all(fd, work);
    SP -= items;
    int failed = 0;
    for (const extraction &e : work) {
        if (e.error.empty()) continue;
        XPUSHs(sv_2mortal(newSVpvn(e.error.data(), e.error.size())));
        ++failed;
    }
    XSRETURN(failed);
}

// INFLATE(bytes, size): the raw deflate stream's content, or undef when it
// is damaged or not of the size given.
extern "C" XS(XS_Internals_MOX_INFLATE) {
    dXSARGS;
    if (items != 2) croak_xs_usage(cv, "bytes, size");
    STRLEN len;
    const char *in = SvPVbyte(ST(0), len);
    const UV size = SvUV(ST(1));
    if (!plausible_size(len, size)) XSRETURN_UNDEF;
    SV *out = sv_2mortal(newSV(size + 1));
    SvPOK_only(out);
    if (!inflate_raw(in, len, SvPVX(out), size)) XSRETURN_UNDEF;
    SvCUR_set(out, size);
    *SvEND(out) = '\0';
    ST(0) = out;
    XSRETURN(1);
}

// HAND_OVER(text): the parser reads text in place of the next "__END__"
// line of the source being compiled (the bootstrap's last line).
extern "C" XS(XS_Internals_MOX_HAND_OVER) {
    dXSARGS;
    if (items != 1) croak_xs_usage(cv, "text");
    if (hand_over_text) SvREFCNT_dec(hand_over_text);
    hand_over_text = newSVsv(ST(0));
    hand_over_at = 0;
    filter_add(hand_over_filter, nullptr);
    XSRETURN_EMPTY;
}

// ZIP_INDEX(directory, count): the entries of a ZIP central directory as
// (name => offset of its first entry, [offsets in order]); dies with
// "damaged central directory" when the entries run past it.
extern "C" XS(XS_Internals_MOX_ZIP_INDEX) {
    dXSARGS;
    if (items != 2) croak_xs_usage(cv, "directory, count");
    STRLEN len;
    const unsigned char *cd = reinterpret_cast<const unsigned char *>(SvPVbyte(ST(0), len));
    const UV count = SvUV(ST(1));
    auto le16 = [](const unsigned char *p) { return STRLEN(p[0] | (p[1] << 8)); };
    HV *first = newHV();
    AV *order = newAV();
    sv_2mortal(newRV_noinc(reinterpret_cast<SV *>(first)));
    sv_2mortal(newRV_noinc(reinterpret_cast<SV *>(order)));
    av_extend(order, SSize_t(count));
    STRLEN pos = 0;
    for (UV i = 0; i < count; ++i) {
        if (pos + 46 > len || memcmp(cd + pos, "PK\001\002", 4) != 0) croak("damaged central directory\n");
        const STRLEN name_len = le16(cd + pos + 28);
        if (pos + 46 + name_len > len) croak("damaged central directory\n");
        const char *name = reinterpret_cast<const char *>(cd + pos + 46);
        if (!hv_exists(first, name, I32(name_len))) hv_store(first, name, I32(name_len), newSVuv(pos), 0);
        av_push(order, newSVuv(pos));
        pos += 46 + name_len + le16(cd + pos + 30) + le16(cd + pos + 32);
    }
    SP -= items;
    EXTEND(SP, 2);
    PUSHs(sv_2mortal(newRV_inc(reinterpret_cast<SV *>(first))));
    PUSHs(sv_2mortal(newRV_inc(reinterpret_cast<SV *>(order))));
    XSRETURN(2);
}

// CONFIG(): the facts of the interpreter the host was built with that
// start-up needs, as name => value pairs (Config.pm costs a module load).
extern "C" XS(XS_Internals_MOX_CONFIG) {
    dXSARGS;
    PERL_UNUSED_VAR(items);
    static const char version[] = STRINGIFY(PERL_REVISION) "." STRINGIFY(PERL_VERSION) "." STRINGIFY(PERL_SUBVERSION);
    const char *facts[] = {"archname", ARCHNAME, "version", version, "dlext", "so", "exe_ext", "", "path_sep", ":"};
    const int n = sizeof facts / sizeof *facts;
    SP -= items;
    EXTEND(SP, n);
    for (const char *fact : facts) mPUSHp(fact, strlen(fact));
    XSRETURN(n);
}
