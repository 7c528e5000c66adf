// The layout of a packed file behind its loader part, for every native stage
// (lib/MOX/Payload.pm is its Perl counterpart):
//
//   loader | record ... | ZIP archive (offsets from the file's start) | trailer
//
// A record is "FILE" N(name length) name N(length) content, or, deflated,
// "FILZ" N(name length) name N(stored length) N(length) raw deflate stream;
// N is a 32-bit big-endian number and the name "<crc32 hex>/<archive name>".
// The trailer is N(payload length) and "\nMOX.pm\n". A patch slot is
// "__ENV_MOX_<KEY>__" and spaces, filled by packing with "MOX_<KEY>=value".
#pragma once

#include <cstddef>
#include <cstring>
#include <string>

namespace payload {

constexpr char trailer_magic[] = "\nMOX.pm\n";
constexpr size_t trailer_magic_size = sizeof trailer_magic - 1;
constexpr size_t trailer_size = 4 + trailer_magic_size;

constexpr char stored_record[] = "FILE";
constexpr char deflated_record[] = "FILZ";
constexpr size_t record_marker_size = 4;

inline unsigned long number_at(const char *p) {
    const unsigned char *u = reinterpret_cast<const unsigned char *>(p);
    return (unsigned long)u[0] << 24 | (unsigned long)u[1] << 16 | (unsigned long)u[2] << 8 | u[3];
}

// A patch slot's length: its marker and the room behind it.
constexpr size_t slot_size = 32;

// Where the value that a patch slot's text (from its marker on) sets for
// key ("CLEAN") begins, behind "MOX_<KEY>="; nullptr when it sets none
// (unfilled, or another key's). The marker's start is compared in two
// parts: spelled whole, it would be taken for a slot of the host where
// the host is embedded.
inline const char *slot_assignment(const char *slot, const char *key) {
    const size_t n = strlen(key);
    if (strncmp(slot, "__ENV", 5) != 0 || strncmp(slot + 5, "_MOX_", 5) != 0 || strncmp(slot + 10, key, n) != 0 ||
        strncmp(slot + 10 + n, "__", 2) != 0)
        return nullptr;
    const char *text = slot + 12 + n;
    if (strncmp(text, "MOX_", 4) != 0 || strncmp(text + 4, key, n) != 0 || text[4 + n] != '=') return nullptr;
    return text + 5 + n;
}

// The value itself, padding included: the rest of the slot of the first
// len characters of slot (empty for none).
inline std::string slot_value(const char *slot, size_t len, const char *key) {
    const char *value = slot_assignment(slot, key);
    const size_t end = len < slot_size ? len : slot_size;
    return value && size_t(value - slot) <= end ? std::string(value, slot + end) : std::string();
}

}  // namespace payload

// The clean-mode patch slot as compiled in: 33 bytes with the NUL.
#define MOX_CLEAN_SLOT "__ENV_MOX_CLEAN__               "
constexpr int clean_slot_size = sizeof MOX_CLEAN_SLOT;
