// The payload services: where the payload lies and its records, read as
// payload_format.h lays them out.
#include "host.h"

#include <XSUB.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

#include "payload_format.h"
#include "platform.h"
#include "zip_extract.h"

payload_bounds find_payload(int fd) {
    const long long size = plat::open_file_size(fd);
    char tail[payload::trailer_size];
    if (size < (long long)sizeof tail || plat::read_bytes_at(fd, tail, sizeof tail, size - (long long)sizeof tail) !=
                                             long(sizeof tail) ||
        memcmp(tail + 4, payload::trailer_magic, payload::trailer_magic_size) != 0)
        return {false, -1, -1};
    const long long end = size - (long long)sizeof tail;
    const long long n = (long long)payload::number_at(tail);
    return {true, n > end ? -1 : end - n, end};
}

// Headers are read through a window, as most records are small.
std::vector<payload_record> read_records(int fd, long long from, long long end, long long &behind) {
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
    std::vector<payload_record> records;
    long long pos = from;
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
        payload_record r;
        r.name = has_crc ? std::string(name + 9, name_len - 9) : std::string(name, name_len);
        r.crc = has_crc ? std::string(name, 8) : std::string();
        r.at = content_at;
        r.stored = stored;
        r.size = size;
        r.deflated = deflated;
        r.kind = kind_of_record(r.name);
        records.push_back(r);
        pos = content_at + (long long)stored;
    }
    behind = pos;
    return records;
}

bool record_content(int fd, const payload_record &r, std::string &content) {
    std::string stored(r.stored, '\0');
    if (r.stored && plat::read_bytes_at(fd, &stored[0], r.stored, r.at) != long(r.stored)) return false;
    if (r.deflated) {
        if (!plausible_size(r.stored, r.size)) return false;
        content.assign(r.size, '\0');
        if (!inflate_raw(stored.data(), stored.size(), &content[0], r.size)) return false;
    } else {
        content.swap(stored);
    }
    return r.crc.empty() || crc32_hex(content.data(), content.size()) == r.crc;
}

record_kind kind_of_record(const std::string &name) {
    const size_t leaf = name.rfind('/') + 1;  // 0 without a "/"
    if (shlib_prefix(name) && leaf < name.size()) return record_kind::shared_library;
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot < leaf) return record_kind::module;
    if (name.size() - dot != 3) return record_kind::native;
    const char a = char(tolower((unsigned char)name[dot + 1])), b = char(tolower((unsigned char)name[dot + 2]));
    const bool compiled = (a == 'p' && (b == 'm' || b == 'l')) || (a == 'i' && b == 'x') || (a == 'a' && b == 'l');
    return compiled ? record_kind::module : record_kind::native;
}

// RECORD_KIND(name): a record's kind, as MOX::Payload::record_kind names it:
// "module", "shlib" or "native".
extern "C" XS(XS_Internals_MOX_RECORD_KIND) {
    dXSARGS;
    if (items != 1) croak_xs_usage(cv, "name");
    static const char *const names[] = {"module", "shlib", "native"};
    ST(0) = sv_2mortal(newSVpv(names[int(kind_of_record(SvPV_nolen(ST(0))))], 0));
    XSRETURN(1);
}

// PAYLOAD(fd): where the payload of the open file lies, as
// MOX::Payload::locate answers: (data_pos, end of the records), (undef,
// undef) without the trailer's magic, (undef, end) when its length runs
// past the file's start.
extern "C" XS(XS_Internals_MOX_PAYLOAD) {
    dXSARGS;
    if (items != 1) croak_xs_usage(cv, "fd");
    const payload_bounds bounds = find_payload(int(SvIV(ST(0))));
    SP -= items;
    EXTEND(SP, 2);
    PUSHs(bounds.from < 0 ? &PL_sv_undef : sv_2mortal(newSViv(IV(bounds.from))));
    PUSHs(bounds.found ? sv_2mortal(newSViv(IV(bounds.end))) : &PL_sv_undef);
    XSRETURN(2);
}

// IMAGE_END(fd): where the open file's own ELF image ends (bytes behind it
// are a payload), as MOX::Elf::image_end answers; undef when it is none.
extern "C" XS(XS_Internals_MOX_IMAGE_END) {
    dXSARGS;
    if (items != 1) croak_xs_usage(cv, "fd");
    unsigned char head[64];
    const bool read = plat::read_bytes_at(int(SvIV(ST(0))), head, sizeof head, 0) == long(sizeof head);
    const unsigned long long end = read ? plat::image_end(head, sizeof head) : 0;
    ST(0) = end ? sv_2mortal(newSVuv(UV(end))) : &PL_sv_undef;
    XSRETURN(1);
}

// SLOT_VALUE(slot, key): the value a patch slot's text sets for key,
// padding included, as MOX::Payload::slot_value answers; undef for none.
extern "C" XS(XS_Internals_MOX_SLOT_VALUE) {
    dXSARGS;
    if (items != 2) croak_xs_usage(cv, "slot, key");
    const char *key = SvPV_nolen(ST(1));
    STRLEN len;
    const char *slot = SvPV(ST(0), len);
    const std::string value = payload::slot_value(slot, len, key);
    ST(0) = payload::slot_assignment(slot, key) ? sv_2mortal(newSVpvn(value.data(), value.size())) : &PL_sv_undef;
    XSRETURN(1);
}

// RECORDS(fd, from, end): the payload's records from offset from on, as
// MOX::Payload::records gives them: the offset behind the last, then (name,
// crc or undef, content offset, stored length, length, deflated) each. A
// record that is no record, or whose lengths run past end, ends them.
extern "C" XS(XS_Internals_MOX_RECORDS) {
    dXSARGS;
    if (items != 3) croak_xs_usage(cv, "fd, from, end");
    long long behind = 0;
    const std::vector<payload_record> records =
        read_records(int(SvIV(ST(0))), (long long)SvIV(ST(1)), (long long)SvIV(ST(2)), behind);
    SP -= items;
    EXTEND(SP, static_cast<SSize_t>(1 + 6 * records.size()));
    mPUSHi(IV(behind));
    for (const payload_record &r : records) {
        mPUSHp(r.name.data(), r.name.size());
        if (r.crc.empty()) PUSHs(&PL_sv_undef);
        else mPUSHp(r.crc.data(), r.crc.size());
        mPUSHi(IV(r.at));
        mPUSHi(IV(r.stored));
        mPUSHi(IV(r.size));
        mPUSHi(r.deflated ? 1 : 0);
    }
    XSRETURN(int(1 + 6 * records.size()));
}
