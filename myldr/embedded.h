// Files carried inside the launcher, compressed, as tables of chunks of at
// most 30000 bytes. The build generates the tables (see embedgen.cpp); each
// file's bytes lie contiguously.
#pragma once

constexpr unsigned embedded_chunk_size = 30000;

struct embedded_chunk {
    const unsigned char *bytes;
    unsigned length;
};

// A patch slot inside a file, kept apart from its compressed bytes so that
// packing can fill it; laid over the file at its offset when it is written.
struct embedded_slot {
    unsigned long long offset;
    const char *bytes;
    unsigned length;
};

struct embedded_file {
    const char *name;
    const embedded_chunk *chunks;  // one zstd frame of the file
    unsigned count;
    unsigned long long size;       // the file's length once written
    const embedded_slot *slots;
    unsigned slot_count;
};

// The shared libraries the host needs beyond the C library (the interpreter
// library first), then the second-stage program itself, last.
extern const embedded_file embedded_files[];
extern const unsigned embedded_file_count;
