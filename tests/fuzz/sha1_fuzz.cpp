// libFuzzer target: the digest fed in random pieces equals the one-shot
// digest, with and without the processor's SHA instructions.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "sha1.h"

namespace {

void digest(const uint8_t *data, size_t size, size_t piece, bool portable, unsigned char out[20]) {
    sha1_force_portable(portable);
    sha1_state s;
    sha1_start(&s);
    for (size_t at = 0; at < size; at += piece) sha1_feed(&s, data + at, at + piece <= size ? piece : size - at);
    sha1_finish(&s, out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    size_t piece = size ? 1 + data[0] % 97 : 1;
    unsigned char whole[20], pieces[20], portable[20];
    digest(data, size, size ? size : 1, false, whole);
    digest(data, size, piece, false, pieces);
    digest(data, size, piece, true, portable);
    if (memcmp(whole, pieces, 20) != 0 || memcmp(whole, portable, 20) != 0) abort();
    return 0;
}
