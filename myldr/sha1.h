// SHA-1 (FIPS 180-1) with a start, feed and finish interface.
#pragma once
#include <cstddef>
#include <cstdint>

struct sha1_state {
    uint32_t h[5];
    uint64_t length;
    unsigned char block[64];
    size_t used;
};

void sha1_start(sha1_state *s);
void sha1_feed(sha1_state *s, const void *data, size_t n);
void sha1_finish(sha1_state *s, unsigned char digest[20]);

// Selects the portable compression even where the processor's SHA
// instructions exist (so tests can check both).
void sha1_force_portable(bool portable);

// The digest of a whole file as 40 lower-case hex digits; false when it cannot
// be opened. A read error ends the input.
bool sha1_file_hex(const char *path, char hex[41]);
