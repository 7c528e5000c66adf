// The launcher reads only the zstd frames that this build writes. The
// static zstd library can also read the formats of its 0.5 to 0.7 releases,
// some 90 KB of code in every packed file; these definitions stand in for
// those decoders, so that the linker leaves them out, and refuse such a
// frame as an unsupported version (the launcher then calls the file
// damaged).
#include <zstd.h>
#include <zstd_errors.h>

namespace {

const size_t unsupported = size_t(0) - ZSTD_error_version_unsupported;
char no_context;

}  // namespace

#define MOX_NO_LEGACY_DECODER(v)                                                                            \
    size_t ZSTDv##v##_getFrameParams(void *, const void *, size_t) { return unsupported; }                 \
    void ZSTDv##v##_findFrameSizeInfoLegacy(const void *, size_t, size_t *compressed,                     \
                                            unsigned long long *bound) {                                   \
        *compressed = unsupported;                                                                         \
        *bound = ZSTD_CONTENTSIZE_ERROR;                                                                   \
    }                                                                                                      \
    void *ZSTDv##v##_createDCtx() { return &no_context; }                                                  \
    size_t ZSTDv##v##_freeDCtx(void *) { return 0; }                                                       \
    size_t ZSTDv##v##_decompress_usingDict(void *, void *, size_t, const void *, size_t, const void *,    \
                                           size_t) {                                                       \
        return unsupported;                                                                                \
    }                                                                                                      \
    void *ZBUFFv##v##_createDCtx() { return &no_context; }                                                 \
    size_t ZBUFFv##v##_freeDCtx(void *) { return 0; }                                                      \
    size_t ZBUFFv##v##_decompressInitDictionary(void *, const void *, size_t) { return unsupported; }      \
    size_t ZBUFFv##v##_decompressContinue(void *, void *, size_t *, const void *, size_t *) {              \
        return unsupported;                                                                                \
    }

extern "C" {
MOX_NO_LEGACY_DECODER(05)
MOX_NO_LEGACY_DECODER(06)
MOX_NO_LEGACY_DECODER(07)
}
