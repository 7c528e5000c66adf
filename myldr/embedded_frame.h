// Reading an embedded file's compressed frames a block at a time: zstd, or
// deflate (zlib's format, one stream) where the build has no zstd
// (MOX_EMBEDDED_DEFLATE, the Windows build).
#pragma once
#include <cstddef>
#include <vector>

// One frame of an embedded file's stored bytes: where it begins, its length
// and the length of its content.
struct frame_span {
    size_t at, length;
    unsigned long long content;
};

// The frames that the stored bytes of a file of size bytes hold, one after
// another; false when they cannot be told apart (damaged bytes).
bool split_frames(const unsigned char *stored, size_t length, unsigned long long size,
                  std::vector<frame_span> &frames);

class frame_reader {
  public:
    frame_reader(const unsigned char *frame, size_t size);
    ~frame_reader();
    frame_reader(const frame_reader &) = delete;
    frame_reader &operator=(const frame_reader &) = delete;

    // Decompresses up to room bytes into block: false when the frame is
    // damaged (its checksum fails, it ends early) or memory ran out
    // (out_of_memory()); *done once it is whole.
    bool read(char *block, size_t room, size_t *got, bool *done);
    bool out_of_memory() const;

  private:
    struct state;
    state *state_;
};
