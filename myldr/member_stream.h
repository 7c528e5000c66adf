// Writing a large archive member to a file a piece at a time: what it costs
// in memory is the same whatever the member's size.
#pragma once
#include <cstddef>

#include "zip_extract.h"

enum class stream_result { written, damaged, not_written };

// Writes the content of a member, stored (method 0) or deflated (8), whose
// compressed bytes begin at offset at of the open file in, to the open file
// out, and checks it against its length and CRC. not_written when writing
// fails (the reason in plat::last_error()).
stream_result stream_member(int in, long long at, int method, size_t compressed, size_t size, unsigned long crc,
                            int out);

// Writes one segment of a deflated member, whose compressed bytes begin at
// offset at of in, to its place at offset out_at of out; the last segment
// ends the stream, the others end where it was fully flushed. Its CRC is
// left in crc.
stream_result stream_segment(int in, long long at, const segment &s, bool last, int out, long long out_at,
                             unsigned long &crc);
