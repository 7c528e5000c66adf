// Build step: turns files into the launcher's embedded-file tables.
//   embedgen OUT.S OUT.cpp LIBRARY... PROGRAM
// Each library is stored under its soname (the name the dynamic loader asks
// for), or its own base name; the program comes last. Each is compressed
// with zstd (with deflate where the build has no zstd, as the launcher
// reads it: see embedded_frame.h) into OUT.S.<n>.frame and placed
// contiguously with .incbin; the tables cut the bytes into 30000-byte
// chunks. A line before each ("mox-embedded NAME STORED SIZE zstd") lets the
// inspector show them. A library's references to its own functions are
// bound before it is stored (bind_own_functions): fewer lookups at each
// start. Built for Windows, it writes that platform's sections.
#ifdef _WIN32
#define SECTION_RODATA ".section .rdata,\"dr\""
#else
#include <elf.h>  // DT_SONAME, DT_NEEDED
#define SECTION_RODATA ".section .rodata"
#endif
#ifdef MOX_EMBEDDED_DEFLATE
#include <zlib.h>
#else
#include <zstd.h>
#endif

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "embedded.h"
#ifndef _WIN32
#include "elf_dynamic.h"
#endif

namespace {

std::vector<char> slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return {std::istreambuf_iterator<char>(in), {}};
}

enum class dynamic_tag { soname, needed };

// The strings of an ELF64 shared library's dynamic section (DT_SONAME,
// DT_NEEDED); none on Windows, whose libraries are known by their file
// names.
std::vector<std::string> dynamic_strings(const std::vector<char> &elf, dynamic_tag tag) {
#ifdef _WIN32
    (void)elf, (void)tag;
    return {};
#else
    return elf_dynamic_strings(reinterpret_cast<const unsigned char *>(elf.data()), elf.size(),
                               tag == dynamic_tag::soname ? DT_SONAME : DT_NEEDED);
#endif
}

std::string soname_of(const std::vector<char> &elf) {
    const auto names = dynamic_strings(elf, dynamic_tag::soname);
    return names.empty() ? "" : names[0];
}

#ifdef MOX_EMBEDDED_DEFLATE
const char codec_name[] = "deflate";

// One zlib stream of the bytes (its Adler-32 refuses a damaged copy).
std::vector<char> compressed(const std::vector<char> &bytes) {
    uLongf n = compressBound(uLong(bytes.size()));
    std::vector<char> out(n);
    if (compress2(reinterpret_cast<Bytef *>(out.data()), &n, reinterpret_cast<const Bytef *>(bytes.data()),
                  uLong(bytes.size()), 9) != Z_OK)
        throw std::runtime_error("deflate failed");
    out.resize(n);
    return out;
}
#else
const char codec_name[] = "zstd";

// The bytes as zstd frames of at most 2 MB of content each, one after
// another, each with its content size and checksum, so that a damaged copy is
// refused when it is written out. The launcher decompresses the frames of a
// file side by side; frames of 2 MB cost 0.3% in size against one.
constexpr size_t frame_content = 2u << 20;

std::vector<char> compressed(const std::vector<char> &bytes) {
    ZSTD_CCtx *cctx = ZSTD_createCCtx();
    // Level 17: 3% larger than 19 but decompressed about 30% faster here.
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, 17);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1);
    // A 1 MB window: decompressing needs little memory (first runs under a
    // tight address-space limit), at a cost of 0.3% in size.
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, 20);
    std::vector<char> out;
    for (size_t at = 0; at < bytes.size(); at += frame_content) {
        const size_t length = std::min(frame_content, bytes.size() - at);
        std::vector<char> frame(ZSTD_compressBound(length));
        size_t n = ZSTD_compress2(cctx, frame.data(), frame.size(), bytes.data() + at, length);
        if (ZSTD_isError(n)) {
            ZSTD_freeCCtx(cctx);
            throw std::runtime_error(std::string("zstd: ") + ZSTD_getErrorName(n));
        }
        out.insert(out.end(), frame.begin(), frame.begin() + long(n));
    }
    ZSTD_freeCCtx(cctx);
    return out;
}
#endif

void spit(const std::string &path, const std::vector<char> &bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), std::streamsize(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

std::string base_name(const std::string &path) { return path.substr(path.find_last_of("/\\") + 1); }

std::string quoted(const std::string &text) {
    std::string out = "\"";
    for (char c : text)
        out += c == '\n' ? std::string("\\n") : (c == '"' || c == '\\') ? std::string("\\") + c : std::string(1, c);
    return out + "\"";
}

// The names the library needs, as a table ending in nullptr: the launcher
// loads those the private directory holds before the library, without
// opening the library to read them.
void write_needed(std::ostream &out, int index, const std::vector<std::string> &needed) {
    out << "static const char *const needed_" << index << "[] = {";
    for (const std::string &name : needed) out << quoted(name) << ", ";
    out << "nullptr};\n";
}

void write_table(std::ostream &out, int index, const std::string &name, size_t size) {
    unsigned count = unsigned((size + embedded_chunk_size - 1) / embedded_chunk_size);
    out << "extern \"C\" const unsigned char mox_embedded_" << index << "[];\n";
    out << "static const embedded_chunk chunks_" << index << "[] = {\n";
    for (unsigned i = 0; i < count; ++i) {
        size_t len = std::min<size_t>(embedded_chunk_size, size - size_t(i) * embedded_chunk_size);
        out << "    {mox_embedded_" << index << " + " << size_t(i) * embedded_chunk_size << "u, " << len
            << "u},\n";
    }
    out << "};\nstatic const char name_" << index << "[] = " << quoted(name) << ";\n";
}

// The patch slots inside a file ("__ENV_MOX_<KEY>__" and spaces), which
// packing fills: each is copied beside the compressed bytes, where packing
// finds it, and laid over the file when it is written. The table ends with
// an empty entry.
void write_slot_copies(std::ostream &s, std::ostream &c, int index, const std::vector<char> &bytes) {
    static const std::string marker = "__ENV_MOX_";
    const std::string text(bytes.begin(), bytes.end());
    std::vector<std::pair<size_t, size_t>> slots;  // offset, length
    for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
        const size_t key_end = text.find("__", at + marker.size());
        if (key_end == std::string::npos) break;
        size_t end = key_end + 2;
        while (end < text.size() && text[end] == ' ') ++end;
        if (end > key_end + 2) slots.push_back({at, end - at});
    }
    const std::string prefix = "mox_slot_" + std::to_string(index) + "_";
    for (size_t k = 0; k < slots.size(); ++k) {
        s << "    .globl " << prefix << k << "\n" << prefix << k << ":\n    .ascii "
          << quoted(text.substr(slots[k].first, slots[k].second)) << "\n";
        c << "extern \"C\" const char " << prefix << k << "[];\n";
    }
    c << "static const embedded_slot slots_" << index << "[] = {\n";
    for (size_t k = 0; k < slots.size(); ++k)
        c << "    {" << slots[k].first << "u, " << prefix << k << ", " << slots[k].second << "u},\n";
    c << "    {0, nullptr, 0},\n};\n";
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 4) {
        std::cerr << "usage: embedgen OUT.S OUT.cpp LIBRARY... PROGRAM\n";
        return 2;
    }
    try {
        std::ofstream s(argv[1]);
        std::ofstream c(argv[2]);
        s << "    " SECTION_RODATA "\n";
        c << "// Generated by embedgen.\n#include \"embedded.h\"\n";
        int count = argc - 3;
        std::vector<size_t> sizes;  // each file's length
        for (int index = 1; index <= count; ++index) {
            std::string file = argv[index + 2];
            std::vector<char> bytes = slurp(file);
            if (bytes.empty()) throw std::runtime_error("an embedded file is empty: " + file);
            std::string name = index < count ? soname_of(bytes) : "";
#ifndef _WIN32
            if (index < count) bind_own_functions(reinterpret_cast<unsigned char *>(bytes.data()), bytes.size());
#endif
            if (name.empty()) name = base_name(file);
            const std::string stored = std::string(argv[1]) + "." + std::to_string(index) + ".frame";
            const std::vector<char> frame = compressed(bytes);
            spit(stored, frame);
            sizes.push_back(bytes.size());
            s << "    .ascii " << quoted("\nmox-embedded " + name + " " + std::to_string(frame.size()) + " " +
                                       std::to_string(bytes.size()) + " " + codec_name + "\n")
              << "\n    .balign 16\n    .globl mox_embedded_" << index << "\nmox_embedded_" << index
              << ":\n    .incbin " << quoted(stored) << "\n    .byte 0\n";
            write_table(c, index, name, frame.size());
            write_needed(c, index, index < count ? dynamic_strings(bytes, dynamic_tag::needed) : std::vector<std::string>());
            write_slot_copies(s, c, index, bytes);
        }
#ifndef _WIN32
        s << "    .section .note.GNU-stack,\"\",@progbits\n";
#endif
        c << "const embedded_file embedded_files[] = {\n";
        for (int index = 1; index <= count; ++index)
            c << "    {name_" << index << ", chunks_" << index << ", sizeof chunks_" << index << " / sizeof chunks_"
              << index << "[0], " << sizes[index - 1] << "u, slots_" << index << ", sizeof slots_" << index
              << " / sizeof(embedded_slot) - 1, needed_" << index << "},\n";
        c << "};\nconst unsigned embedded_file_count = " << count << ";\n";
        if (!s || !c) throw std::runtime_error("cannot write the outputs");
    } catch (const std::exception &e) {
        std::cerr << "embedgen: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
