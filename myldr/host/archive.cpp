// The archive services the host gives the bootstrap and the runtime, so
// that start-up loads no extension of its own: the central directory's
// index, extraction, new files, inflate and CRC-32.
#include "host.h"

#include <XSUB.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "new_file.h"
#include "zip_extract.h"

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
    av_extend(order, static_cast<SSize_t>(count));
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

// TREE_ONCE(fd, central directory, count, tree, dlext): the archive's tree
// (extract_tree) at tree, built once (build_tree_once); the messages of what
// failed where no tree stands there.
extern "C" XS(XS_Internals_MOX_TREE_ONCE) {
    dXSARGS;
    if (items != 5) croak_xs_usage(cv, "fd, directory, count, tree, dlext");
    STRLEN len;
    const unsigned char *cd = reinterpret_cast<const unsigned char *>(SvPVbyte(ST(1), len));
    const int fd = int(SvIV(ST(0)));
    const size_t count = size_t(SvUV(ST(2)));
    const std::string suffix = std::string(".") + SvPV_nolen(ST(4));
    std::vector<std::string> errors;
    if (build_tree_once(SvPV_nolen(ST(3)), [&](const std::string &dir) {
            errors = extract_tree(fd, cd, len, count, dir, suffix);
            return errors.empty();
        }))
        errors.clear();
    else if (errors.empty())
        errors.push_back(std::string(SvPV_nolen(ST(3))) + ": " + strerror(errno));
    SP -= items;
    EXTEND(SP, static_cast<SSize_t>(errors.size()));
    for (const std::string &error : errors) mPUSHp(error.data(), error.size());
    XSRETURN(int(errors.size()));
}

// EXTRACT(fd, [[local header offset, method, compressed size, size, crc,
// name, path, mode], ...]): writes each member's content, checked against
// its CRC, to a new file put in place at its path (write_new_file); the
// messages of those that failed.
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
                        unsigned(SvUV(field(7))), std::string(), true, {}, false});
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

// NEW_FILE(path, mode, content): writes a new file (write_new_file; mode
// -1 for the mode the umask leaves); nothing when written, else (the
// reason, whether it could not be created).
extern "C" XS(XS_Internals_MOX_NEW_FILE) {
    dXSARGS;
    if (items != 3) croak_xs_usage(cv, "path, mode, content");
    const IV mode = SvIV(ST(1));
    STRLEN len;
    const char *content = SvPVbyte(ST(2), len);
    const new_file_result result =
        write_new_file(SvPV_nolen(ST(0)), mode < 0 ? umask_mode : unsigned(mode), std::string(content, len));
    if (result == new_file_result::written) XSRETURN(0);
    const char *reason = strerror(errno);
    SP -= items;
    EXTEND(SP, 2);
    mPUSHp(reason, strlen(reason));
    mPUSHi(result == new_file_result::not_created ? 1 : 0);
    XSRETURN(2);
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

std::string crc_hex(unsigned long crc) {
    char hex[9];
    snprintf(hex, sizeof hex, "%08lx", crc);
    return std::string(hex, 8);
}

std::string crc32_hex(const char *bytes, size_t len) { return crc_hex(crc32_of(bytes, len)); }

// CRC32(bytes): the CRC-32 of ZIP as 8 lower-case hex digits, for the
// bootstrap's checks before any module is loaded.
extern "C" XS(XS_Internals_MOX_CRC32) {
    dXSARGS;
    PERL_UNUSED_VAR(cv);
    if (items != 1) croak_xs_usage(cv, "bytes");
    STRLEN len;
    const char *bytes = SvPVbyte(ST(0), len);
    const std::string hex = crc32_hex(bytes, len);
    ST(0) = sv_2mortal(newSVpvn(hex.data(), hex.size()));
    XSRETURN(1);
}
