// Routines the host gives the bootstrap and the runtime, so that start-up
// loads no extension of its own: indexing an archive's directory, inflating
// its members, handing the program's text to the parser, and the
// interpreter's build facts.
#include "host.h"

#include <XSUB.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "payload_format.h"
#include "platform.h"
#include "zip_extract.h"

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

}  // namespace

// EXTRACT_TREE(fd, central directory, count, dir, dlext): the archive's
// tree below dir (extract_tree); the messages of what failed.
extern "C" XS(XS_Internals_MOX_EXTRACT_TREE) {
    dXSARGS;
    if (items != 5) croak_xs_usage(cv, "fd, directory, count, dir, dlext");
    STRLEN len;
    const unsigned char *cd = reinterpret_cast<const unsigned char *>(SvPVbyte(ST(1), len));
    std::vector<std::string> errors = extract_tree(int(SvIV(ST(0))), cd, len, size_t(SvUV(ST(2))), SvPV_nolen(ST(3)),
                                                   std::string(".") + SvPV_nolen(ST(4)));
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
    HV *first = newHV();
    AV *order = newAV();
    sv_2mortal(newRV_noinc(reinterpret_cast<SV *>(first)));
    sv_2mortal(newRV_noinc(reinterpret_cast<SV *>(order)));
    av_extend(order, SSize_t(count));
    bool whole = walk_central_directory(cd, len, size_t(count), [&](const zip_entry &e) {
        const I32 name_len = I32(e.name.size());
        if (!hv_exists(first, e.name.data(), name_len)) hv_store(first, e.name.data(), name_len, newSVuv(e.offset), 0);
        av_push(order, newSVuv(e.offset));
    });
    if (!whole) croak("damaged central directory\n");
    SP -= items;
    EXTEND(SP, 2);
    PUSHs(sv_2mortal(newRV_inc(reinterpret_cast<SV *>(first))));
    PUSHs(sv_2mortal(newRV_inc(reinterpret_cast<SV *>(order))));
    XSRETURN(2);
}

// PAYLOAD(fd): where the payload of the open file lies, as
// MOX::Payload::locate answers: (data_pos, end of the records), (undef,
// undef) without the trailer's magic, (undef, end) when its length runs
// past the file's start.
extern "C" XS(XS_Internals_MOX_PAYLOAD) {
    dXSARGS;
    if (items != 1) croak_xs_usage(cv, "fd");
    const int fd = int(SvIV(ST(0)));
    const long long size = plat::open_file_size(fd);
    char tail[payload::trailer_size];
    SP -= items;
    EXTEND(SP, 2);
    if (size < (long long)sizeof tail || plat::read_bytes_at(fd, tail, sizeof tail, size - (long long)sizeof tail) !=
                                             long(sizeof tail) ||
        memcmp(tail + 4, payload::trailer_magic, payload::trailer_magic_size) != 0) {
        PUSHs(&PL_sv_undef);
        PUSHs(&PL_sv_undef);
        XSRETURN(2);
    }
    const long long end = size - (long long)sizeof tail;
    const long long n = (long long)payload::number_at(tail);
    PUSHs(n > end ? &PL_sv_undef : sv_2mortal(newSViv(IV(end - n))));
    PUSHs(sv_2mortal(newSViv(IV(end))));
    XSRETURN(2);
}

// RECORDS(fd, from, end): the payload's records from offset from on, as
// MOX::Payload::records gives them: the offset behind the last, then (name,
// crc or undef, content offset, stored length, length, deflated) each. A
// record that is no record, or whose lengths run past end, ends them.
// Headers are read through a window, as most records are small.
extern "C" XS(XS_Internals_MOX_RECORDS) {
    dXSARGS;
    if (items != 3) croak_xs_usage(cv, "fd, from, end");
    const int fd = int(SvIV(ST(0)));
    long long pos = (long long)SvIV(ST(1));
    const long long end = (long long)SvIV(ST(2));
    std::vector<char> window(1 << 16);
    long long window_at = 0;
    long window_len = 0;
    // The bytes [at, at + n) of the file, or nullptr when it ends before.
    auto bytes_at = [&](long long at, size_t n) -> const char * {
        if (at < window_at || at + (long long)n > window_at + window_len) {
            if (n > window.size()) window.resize(n);
            window_at = at;
            window_len = plat::read_bytes_at(fd, window.data(), window.size(), at);
            if (window_len < 0) window_len = 0;
        }
        return at + (long long)n <= window_at + window_len ? window.data() + (at - window_at) : nullptr;
    };
    SP -= items;
    XPUSHs(&PL_sv_undef);  // the end, known last
    int n = 1;
    while (true) {
        const char *head = bytes_at(pos, 8);
        if (!head) break;
        const bool deflated = memcmp(head, payload::deflated_record, payload::record_marker_size) == 0;
        if (!deflated && memcmp(head, payload::stored_record, payload::record_marker_size) != 0) break;
        const unsigned long name_len = payload::number_at(head + 4);
        const long long head_len = 8 + (long long)name_len + (deflated ? 8 : 4);
        if (pos + head_len > end) break;
        head = bytes_at(pos, size_t(head_len));
        if (!head) break;
        const char *lengths = head + 8 + name_len;
        const unsigned long stored = payload::number_at(lengths);
        const unsigned long size = deflated ? payload::number_at(lengths + 4) : stored;
        const long long content_at = pos + head_len;
        if (content_at + (long long)stored > end) break;
        const char *name = head + 8;
        const bool has_crc = name_len >= 9 && name[8] == '/' &&
                             std::all_of(name, name + 8, [](char c) { return isdigit(c) || (c >= 'a' && c <= 'f'); });
        EXTEND(SP, 6);
        if (has_crc) {
            mPUSHp(name + 9, name_len - 9);
            mPUSHp(name, 8);
        } else {
            mPUSHp(name, name_len);
            PUSHs(&PL_sv_undef);
        }
        mPUSHi(IV(content_at));
        mPUSHi(IV(stored));
        mPUSHi(IV(size));
        mPUSHi(deflated ? 1 : 0);
        n += 6;
        pos = content_at + (long long)stored;
    }
    ST(0) = sv_2mortal(newSViv(IV(pos)));
    XSRETURN(n);
}

// UNSAFE_DIR(path): why the directory may not be used as a private or
// per-user directory (plat::unsafe_dir_reason), or undef.
extern "C" XS(XS_Internals_MOX_UNSAFE_DIR) {
    dXSARGS;
    if (items != 1) croak_xs_usage(cv, "path");
    const char *reason = plat::unsafe_dir_reason(SvPV_nolen(ST(0)));
    ST(0) = reason ? sv_2mortal(newSVpv(reason, 0)) : &PL_sv_undef;
    XSRETURN(1);
}

// CONFIG(): the facts of the interpreter the host was built with that
// start-up needs, as name => value pairs (Config.pm costs a module load).
extern "C" XS(XS_Internals_MOX_CONFIG) {
    dXSARGS;
    PERL_UNUSED_VAR(items);
    static const char version[] = STRINGIFY(PERL_REVISION) "." STRINGIFY(PERL_VERSION) "." STRINGIFY(PERL_SUBVERSION);
    const char *facts[] = {"archname", ARCHNAME, "version", version, "dlext", plat::dlext, "exe_ext", "", "path_sep", ":"};
    const int n = sizeof facts / sizeof *facts;
    SP -= items;
    EXTEND(SP, n);
    for (const char *fact : facts) mPUSHp(fact, strlen(fact));
    XSRETURN(n);
}
