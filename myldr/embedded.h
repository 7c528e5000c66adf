// Files carried inside the launcher, as tables of chunks of at most 30000
// bytes. The build generates the tables (see embedgen.cpp); each file's bytes
// lie contiguously, so a patch slot inside one is never split.
#pragma once

constexpr unsigned embedded_chunk_size = 30000;

struct embedded_chunk {
    const unsigned char *bytes;
    unsigned length;
};

struct embedded_file {
    const char *name;
    const embedded_chunk *chunks;
    unsigned count;
};

// The shared libraries the host needs beyond the C library (the interpreter
// library first), then the second-stage program itself, last.
extern const embedded_file embedded_files[];
extern const unsigned embedded_file_count;
