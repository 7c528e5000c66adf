#include "member_stream.h"

#include <zlib.h>

#include <vector>

#include "platform.h"
#include "zip_extract.h"

namespace {

// Pieces as small as the embedded files' (a library written in larger
// pieces is cached in larger page groups, which its mappings then hold).
constexpr size_t piece = 1 << 16;

// A member's compressed bytes, read a piece at a time.
class member_source {
  public:
    member_source(int in, long long at, size_t compressed) : in_(in), at_(at), left_(compressed), input_(piece) {}

    // The next piece of compressed bytes (empty at their end); false when
    // the file ends before them.
    bool next(const unsigned char **bytes, size_t *length) {
        *length = left_ < piece ? left_ : piece;
        *bytes = input_.data();
        if (*length && plat::read_bytes_at(in_, input_.data(), *length, at_) != long(*length)) return false;
        at_ += (long long)*length;
        left_ -= *length;
        return true;
    }
    bool ended() const { return left_ == 0; }

  private:
    int in_;
    long long at_;
    size_t left_;
    std::vector<unsigned char> input_;
};

// Feeds a member's content to the file, summing its CRC: in turn, or at
// its place from offset at on.
struct member_sink {
    int out;
    size_t size;
    long long at = -1;
    size_t written = 0;
    unsigned long crc = 0;
    bool failed = false;

    bool take(const unsigned char *bytes, size_t length) {
        if (length > size - written) return false;
        crc = crc32_of(bytes, length, crc);
        const long put = !length    ? 0
                         : at < 0 ? plat::write_bytes(out, bytes, length)
                                  : plat::write_bytes_at(out, bytes, length, at + (long long)written);
        if (put != long(length)) return !(failed = true);
        written += length;
        return true;
    }
};

bool copy_stored(member_source &source, member_sink &sink) {
    while (!source.ended()) {
        const unsigned char *bytes;
        size_t length;
        if (!source.next(&bytes, &length) || !sink.take(bytes, length)) return false;
    }
    return true;
}

// Inflates the source into the sink: a whole deflate stream, or (not last)
// one that ends where the stream was fully flushed, at a block boundary.
bool inflate_deflated(member_source &source, member_sink &sink, bool last) {
    z_stream z{};
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return false;
    std::vector<unsigned char> output(piece);
    int rc = Z_OK, state = 0;
    for (;;) {
        if (z.avail_in == 0 && !source.ended()) {
            const unsigned char *bytes;
            size_t length;
            if (!source.next(&bytes, &length)) break;  // the file ends early
            z.next_in = const_cast<unsigned char *>(bytes);
            z.avail_in = uInt(length);
        }
        z.next_out = output.data();
        z.avail_out = uInt(output.size());
        rc = inflate(&z, Z_NO_FLUSH);
        if (rc != Z_BUF_ERROR) state = z.data_type;  // a call that made no progress tells nothing
        if ((rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) ||
            !sink.take(output.data(), output.size() - z.avail_out) || rc == Z_STREAM_END ||
            (z.avail_in == 0 && source.ended() && z.avail_out != 0))
            break;
    }
    // The state 128: inflate waits for a block header, with no bits left
    // over and the last block not begun.
    const bool ended = last ? rc == Z_STREAM_END : rc != Z_STREAM_END && state == 128;
    inflateEnd(&z);
    return ended && z.avail_in == 0 && source.ended();
}

stream_result result_of(const member_sink &sink, bool whole, unsigned long crc) {
    if (sink.failed) return stream_result::not_written;
    return whole && sink.written == sink.size && sink.crc == crc ? stream_result::written : stream_result::damaged;
}

}  // namespace

#ifdef MOX_LIBDEFLATE
// zlib's inflate sums a CRC-32 only in gzip streams, which are never read
// here: the shared routines' CRC stands in for zlib's, whose tables (13 KB)
// then stay out of every native stage.
uLong crc32(uLong crc, const Bytef *buf, uInt len) { return buf ? crc32_of(buf, len, crc) : 0; }
#endif

stream_result stream_member(int in, long long at, int method, size_t compressed, size_t size, unsigned long crc,
                            int out) {
    member_source source(in, at, compressed);
    member_sink sink{out, size};
    const bool whole = method == 0 ? compressed == size && copy_stored(source, sink)
                       : method == 8 ? inflate_deflated(source, sink, true)
                                     : false;
    return result_of(sink, whole, crc);
}

stream_result stream_segment(int in, long long at, const segment &s, bool last, int out, long long out_at,
                             unsigned long &crc) {
    member_source source(in, at, s.compressed);
    member_sink sink{out, s.size, out_at};
    const bool whole = inflate_deflated(source, sink, last);
    crc = sink.crc;
    return result_of(sink, whole, sink.crc);
}
