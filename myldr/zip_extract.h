// Writing an archive's members to files, several at a time: inflate and
// CRC checks from libdeflate (zlib where the build has none). The launcher
// writes a first run's tree with it while it computes the file's digest; the
// host serves the bootstrap with it.
#pragma once
#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

// A piece of a deflated member that inflates on its own (the stream was
// fully flushed at its end): its compressed and its content length.
struct segment {
    size_t compressed, size;
};

// One archive member to write to a new file.
struct extraction {
    long long local_header;
    int method;
    size_t compressed, size;
    unsigned long crc;
    std::string name, path;
    unsigned mode;
    std::string error;
    bool as_new_file = false;  // written under a temporary name and renamed (new_file.h): others may read path
    std::vector<segment> segments;  // none, or those its extra field lists
    bool damaged_segments = false;  // the extra field lists segments that cannot be
};

// One entry of a ZIP central directory.
struct zip_entry {
    size_t offset;  // of the entry in the directory
    std::string name;
    int method;
    unsigned long crc, compressed, size, attributes, local_header;
    std::string extra;  // its extra field
};

// The segments a member's extra field lists (ID 0x786d: per segment its
// compressed and content length, 32 bits each, little-endian); none
// without the field. False where the field is malformed or its segments
// do not add up to the member's lengths.
bool segments_of(const zip_entry &e, std::vector<segment> &segments);

// Calls visit for each of the count entries of a central directory; false
// when they run past it (a damaged directory).
bool walk_central_directory(const unsigned char *cd, size_t len, size_t count,
                            const std::function<void(const zip_entry &)> &visit);

// The length of a name's "shlib/" (or "/shlib/") prefix; 0 without one.
size_t shlib_prefix(const std::string &name);

// A member's content, inflated and checked against its CRC; false when it
// cannot be read or is damaged, with errno ENOMEM when memory ran out.
bool read_member(int fd, const zip_entry &entry, std::string &content);

// Whether a content size is possible for a stream of len bytes.
bool plausible_size(size_t len, size_t size);

// Inflates a raw deflate stream of exactly size bytes of content; false
// when it is damaged, or with errno ENOMEM when memory ran out.
bool inflate_raw(const void *in, size_t len, void *out, size_t size);

// The CRC-32 of ZIP; of bytes that follow others whose CRC is crc.
unsigned long crc32_of(const void *bytes, size_t len, unsigned long crc = 0);

// Writes every member, with a few threads; each failure is in its error.
void extract_all(int fd, std::vector<extraction> &work);

// The members of a central directory to write below dir under their own
// names, as a program that reads files by path expects (dir itself must
// exist; the directories between are made here). Names that would leave dir
// are passed over, and so are links, native libraries (names ending in
// native_suffix) and shlib/ members, which are written where they are
// loaded from. What fails is added to errors.
std::vector<extraction> tree_work(const unsigned char *cd, size_t len, size_t count, const std::string &dir,
                                  const std::string &native_suffix, std::vector<std::string> &errors);

// The tree_work members written (extract_all); the messages of what failed.
std::vector<std::string> extract_tree(int fd, const unsigned char *cd, size_t len, size_t count, const std::string &dir,
                                      const std::string &native_suffix);

// The shared libraries and programs stored directly below shlib/ (the
// loader writes them beside the interpreter library), each to write as
// dir/<name> with mode 0755 (dir must exist).
std::vector<extraction> shared_library_work(const unsigned char *cd, size_t len, size_t count, const std::string &dir);

// Carried shared libraries that need each other (their needs form a cycle)
// load only from a search path holding the private directory, which the
// dynamic loader reads when a process starts: a file of this name in the
// private directory says so, and the host then runs as a program of its
// own. Whoever writes the libraries leaves it, where the libraries of those
// names in dir need each other.
extern const char search_path_marker[];
void note_libraries_needing_each_other(const char *dir, const std::vector<std::string> &names);

// The central directory of the archive that ends at end (before any
// trailer) in the open file: its bytes and entry count; false when there
// is no archive.
bool read_central_directory(int fd, long long end, std::string &cd, size_t &count);
