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
    const char *const *needed;     // the names a library needs (DT_NEEDED), ending in nullptr
};

// The host is a shared library, which the launcher may load and call in
// its own process (in_launcher 1), and a small program that calls it; env
// is the environment table as the process got it.
#ifdef _WIN32
constexpr const char *host_library_name = "mox-host.dll";
#else
constexpr const char *host_library_name = "libmox-host.so";
#endif
constexpr const char *host_entry_name = "mox_host_main";
using host_entry = int (*)(int argc, char **argv, char **env, int in_launcher);

// The shared libraries the host needs beyond the C library (the interpreter
// library first, the host's own among them), then the second-stage program
// itself, last.
extern const embedded_file embedded_files[];
extern const unsigned embedded_file_count;

// The newest C library version the embedded libraries ask for ("2.17"; empty
// where the build could not tell).
extern const char embedded_glibc_floor[];
