// Reading an embedded file's compressed frame a block at a time: zstd, or
// deflate (zlib's format) where the build has no zstd (MOX_EMBEDDED_DEFLATE,
// the Windows build).
#pragma once
#include <cstddef>

class frame_reader {
  public:
    frame_reader(const unsigned char *frame, size_t size);
    ~frame_reader();
    frame_reader(const frame_reader &) = delete;
    frame_reader &operator=(const frame_reader &) = delete;

    // Decompresses up to room bytes into block: false when the frame is
    // damaged (its checksum fails, it ends early); *done once it is whole.
    bool read(char *block, size_t room, size_t *got, bool *done);

  private:
    struct state;
    state *state_;
};
