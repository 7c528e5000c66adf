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

}  // namespace payload

// The clean-mode patch slot as compiled in: 33 bytes with the NUL.
#define MOX_CLEAN_SLOT "__ENV_MOX_CLEAN__               "
constexpr int clean_slot_size = sizeof MOX_CLEAN_SLOT;
