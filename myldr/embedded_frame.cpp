#include "embedded_frame.h"

#ifdef MOX_EMBEDDED_DEFLATE

#include <zlib.h>

struct frame_reader::state {
    z_stream stream{};
    bool usable = false;
    int last = Z_OK;
};

frame_reader::frame_reader(const unsigned char *frame, size_t size) : state_(new state) {
    state_->stream.next_in = const_cast<unsigned char *>(frame);
    state_->stream.avail_in = unsigned(size);
    state_->usable = inflateInit(&state_->stream) == Z_OK;
}

frame_reader::~frame_reader() {
    if (state_->usable) inflateEnd(&state_->stream);
    delete state_;
}

bool split_frames(const unsigned char *, size_t length, unsigned long long size, std::vector<frame_span> &frames) {
    frames.assign(1, frame_span{0, length, size});
    return true;
}

bool frame_reader::read(char *block, size_t room, size_t *got, bool *done) {
    z_stream &z = state_->stream;
    z.next_out = reinterpret_cast<unsigned char *>(block);
    z.avail_out = unsigned(room);
    const int rc = state_->usable ? inflate(&z, Z_NO_FLUSH) : Z_MEM_ERROR;
    state_->last = rc;
    *got = room - z.avail_out;
    *done = rc == Z_STREAM_END;
    return rc == Z_OK || rc == Z_STREAM_END;
}

bool frame_reader::out_of_memory() const { return state_->last == Z_MEM_ERROR; }

#else

#include <zstd.h>
#include <zstd_errors.h>

struct frame_reader::state {
    ZSTD_DCtx *context;
    ZSTD_inBuffer in;
    size_t last;
};

frame_reader::frame_reader(const unsigned char *frame, size_t size)
    : state_(new state{ZSTD_createDCtx(), {frame, size, 0}, 0}) {}

frame_reader::~frame_reader() {
    ZSTD_freeDCtx(state_->context);
    delete state_;
}

bool split_frames(const unsigned char *stored, size_t length, unsigned long long, std::vector<frame_span> &frames) {
    frames.clear();
    for (size_t at = 0; at < length;) {
        const size_t frame = ZSTD_findFrameCompressedSize(stored + at, length - at);
        const unsigned long long content = ZSTD_getFrameContentSize(stored + at, length - at);
        if (ZSTD_isError(frame) || content == ZSTD_CONTENTSIZE_UNKNOWN || content == ZSTD_CONTENTSIZE_ERROR)
            return false;
        frames.push_back({at, frame, content});
        at += frame;
    }
    return !frames.empty();
}

bool frame_reader::read(char *block, size_t room, size_t *got, bool *done) {
    if (!state_->context) return false;
    ZSTD_outBuffer out{block, room, 0};
    const size_t left = ZSTD_decompressStream(state_->context, &out, &state_->in);
    state_->last = left;
    *got = out.pos;
    *done = left == 0;
    return !ZSTD_isError(left) && !(left != 0 && out.pos == 0 && state_->in.pos == state_->in.size);
}

bool frame_reader::out_of_memory() const {
    return !state_->context || ZSTD_getErrorCode(state_->last) == ZSTD_error_memory_allocation;
}

#endif
