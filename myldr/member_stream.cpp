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

// Feeds a member's content to the file, summing its CRC.
struct member_sink {
    int out;
    size_t size, written = 0;
    unsigned long crc = 0;
    bool failed = false;

    bool take(const unsigned char *bytes, size_t length) {
        if (length > size - written) return false;
        crc = crc32_of(bytes, length, crc);
        if (length && plat::write_bytes(out, bytes, length) != long(length)) return !(failed = true);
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

bool inflate_deflated(member_source &source, member_sink &sink) {
    z_stream z{};
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return false;
    std::vector<unsigned char> output(piece);
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
        if (z.avail_in == 0) {
            const unsigned char *bytes;
            size_t length;
            if (source.ended() || !source.next(&bytes, &length)) break;  // it ends early
            z.next_in = const_cast<unsigned char *>(bytes);
            z.avail_in = uInt(length);
        }
        z.next_out = output.data();
        z.avail_out = uInt(output.size());
        rc = inflate(&z, Z_NO_FLUSH);
        if ((rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) ||
            !sink.take(output.data(), output.size() - z.avail_out))
            break;
    }
    inflateEnd(&z);
    return rc == Z_STREAM_END && z.avail_in == 0 && source.ended();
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
                       : method == 8 ? inflate_deflated(source, sink)
                                     : false;
    if (sink.failed) return stream_result::not_written;
    return whole && sink.written == size && sink.crc == crc ? stream_result::written : stream_result::damaged;
}
