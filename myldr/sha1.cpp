#include "sha1.h"

#include <cstdio>
#include <cstring>

#include "platform.h"

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace {

uint32_t rol(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

void compress(uint32_t h[5], const unsigned char *p) {
    uint32_t w[80];
    for (int i = 0; i < 16; ++i)
        w[i] = uint32_t(p[4 * i]) << 24 | uint32_t(p[4 * i + 1]) << 16 | uint32_t(p[4 * i + 2]) << 8 |
               p[4 * i + 3];
    for (int i = 16; i < 80; ++i) w[i] = rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int i = 0; i < 80; ++i) {
        uint32_t f, k;
        if (i < 20) f = (b & c) | (~b & d), k = 0x5A827999;
        else if (i < 40) f = b ^ c ^ d, k = 0x6ED9EBA1;
        else if (i < 60) f = (b & c) | (b & d) | (c & d), k = 0x8F1BBCDC;
        else f = b ^ c ^ d, k = 0xCA62C1D6;
        uint32_t t = rol(a, 5) + f + e + k + w[i];
        e = d, d = c, c = rol(b, 30), b = a, a = t;
    }
    h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e;
}

#if defined(__x86_64__)
// The same compression with the processor's SHA instructions, several times
// faster; used when the processor has them.
__attribute__((target("sha,sse4.1"))) void compress_hw(uint32_t h[5], const unsigned char *p,
                                                        size_t blocks) {
    const __m128i byte_swap = _mm_set_epi64x(0x0001020304050607ULL, 0x08090a0b0c0d0e0fULL);
    __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(h)), 0x1B);
    __m128i e0 = _mm_set_epi32(int(h[4]), 0, 0, 0);
    for (; blocks--; p += 64) {
        const __m128i abcd_saved = abcd, e_saved = e0;
        __m128i w[4];
        for (int i = 0; i < 4; ++i)
            w[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16 * i)), byte_swap);
        __m128i e = _mm_add_epi32(e0, w[0]);
        __m128i previous = abcd;
        abcd = _mm_sha1rnds4_epu32(abcd, e, 0);
#pragma GCC unroll 20
        for (int i = 1; i < 20; ++i) {
            __m128i &wi = w[i % 4];
            if (i >= 4)  // W[i] from W[i-4], W[i-3], W[i-2] and W[i-1]
                wi = _mm_sha1msg2_epu32(
                    _mm_xor_si128(_mm_sha1msg1_epu32(wi, w[(i + 1) % 4]), w[(i + 2) % 4]), w[(i + 3) % 4]);
            e = _mm_sha1nexte_epu32(previous, wi);
            previous = abcd;
            switch (i / 5) {
                case 0: abcd = _mm_sha1rnds4_epu32(abcd, e, 0); break;
                case 1: abcd = _mm_sha1rnds4_epu32(abcd, e, 1); break;
                case 2: abcd = _mm_sha1rnds4_epu32(abcd, e, 2); break;
                default: abcd = _mm_sha1rnds4_epu32(abcd, e, 3); break;
            }
        }
        e0 = _mm_sha1nexte_epu32(previous, e_saved);
        abcd = _mm_add_epi32(abcd, abcd_saved);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i *>(h), _mm_shuffle_epi32(abcd, 0x1B));
    h[4] = uint32_t(_mm_extract_epi32(e0, 3));
}

bool has_sha_instructions() {
    unsigned a, b, c, d;
    return __get_cpuid_count(7, 0, &a, &b, &c, &d) && (b & (1u << 29)) &&
           __get_cpuid(1, &a, &b, &c, &d) && (c & (1u << 19));
}
#endif

bool portable_only = false;

void compress_blocks(uint32_t h[5], const unsigned char *p, size_t blocks) {
#if defined(__x86_64__)
    static const bool hw = has_sha_instructions();
    if (hw && !portable_only) return compress_hw(h, p, blocks);
#endif
    for (; blocks--; p += 64) compress(h, p);
}

}  // namespace

void sha1_force_portable(bool portable) { portable_only = portable; }

void sha1_start(sha1_state *s) {
    static const uint32_t init[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    memcpy(s->h, init, sizeof init);
    s->length = 0;
    s->used = 0;
}

void sha1_feed(sha1_state *s, const void *data, size_t n) {
    const unsigned char *p = static_cast<const unsigned char *>(data);
    s->length += n;
    if (s->used) {
        size_t take = 64 - s->used < n ? 64 - s->used : n;
        memcpy(s->block + s->used, p, take);
        s->used += take, p += take, n -= take;
        if (s->used < 64) return;
        compress_blocks(s->h, s->block, 1);
        s->used = 0;
    }
    compress_blocks(s->h, p, n / 64);
    p += n / 64 * 64;
    n %= 64;
    memcpy(s->block, p, n);
    s->used = n;
}

void sha1_finish(sha1_state *s, unsigned char digest[20]) {
    uint64_t bits = s->length * 8;
    unsigned char pad[72] = {0x80};
    size_t padlen = (s->used < 56 ? 56 : 120) - s->used;
    for (int i = 0; i < 8; ++i) pad[padlen + i] = (unsigned char)(bits >> (56 - 8 * i));
    sha1_feed(s, pad, padlen + 8);
    for (int i = 0; i < 20; ++i) digest[i] = (unsigned char)(s->h[i / 4] >> (24 - 8 * (i % 4)));
}

bool sha1_file_hex(const char *path, char hex[41]) {
    int fd = plat::open_for_read(path);
    if (fd < 0) return false;
    sha1_state s;
    sha1_start(&s);
    static unsigned char buf[1 << 16];
    long n;
    while ((n = plat::read_bytes(fd, buf, sizeof buf)) > 0) sha1_feed(&s, buf, size_t(n));
    plat::close_fd(fd);
    unsigned char digest[20];
    sha1_finish(&s, digest);
    for (int i = 0; i < 20; ++i) snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    return true;
}
