#include "elf_dynamic.h"

#include <elf.h>

#include <cstring>

namespace {

bool fits(size_t size, unsigned long long offset, unsigned long long length) {
    return offset <= size && length <= size - offset;
}

// The file offset of a virtual address that a loaded segment's file bytes
// hold, with the bytes left in that segment; false when none holds it.
bool file_offset_of(const std::vector<Elf64_Phdr> &segments, unsigned long long address, unsigned long long *offset,
                    unsigned long long *room) {
    for (const Elf64_Phdr &segment : segments)
        if (segment.p_type == PT_LOAD && address >= segment.p_vaddr && address - segment.p_vaddr < segment.p_filesz) {
            *offset = segment.p_offset + (address - segment.p_vaddr);
            *room = segment.p_filesz - (address - segment.p_vaddr);
            return true;
        }
    return false;
}

}  // namespace

// Read from the program headers, as the dynamic loader reads it: a library
// stripped of its section headers is still a valid one.
std::vector<std::string> elf_dynamic_strings(const unsigned char *image, size_t size, long long tag) {
    std::vector<std::string> found;
    Elf64_Ehdr eh;
    if (size < sizeof eh) return found;
    memcpy(&eh, image, sizeof eh);
    if (memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
        eh.e_phentsize != sizeof(Elf64_Phdr) || !fits(size, eh.e_phoff, eh.e_phnum * sizeof(Elf64_Phdr)))
        return found;
    std::vector<Elf64_Phdr> segments(eh.e_phnum);
    for (size_t i = 0; i < segments.size(); ++i)
        memcpy(&segments[i], image + eh.e_phoff + i * sizeof(Elf64_Phdr), sizeof(Elf64_Phdr));
    const Elf64_Phdr *dynamic = nullptr;
    for (const Elf64_Phdr &segment : segments)
        if (segment.p_type == PT_DYNAMIC) dynamic = &segment;
    if (!dynamic || !fits(size, dynamic->p_offset, dynamic->p_filesz)) return found;
    std::vector<Elf64_Dyn> entries;
    unsigned long long strings_at = 0, strings_size = 0;
    bool has_strings = false;
    for (size_t at = 0; at + sizeof(Elf64_Dyn) <= dynamic->p_filesz; at += sizeof(Elf64_Dyn)) {
        Elf64_Dyn entry;
        memcpy(&entry, image + dynamic->p_offset + at, sizeof entry);
        if (entry.d_tag == DT_NULL) break;
        if (entry.d_tag == DT_STRTAB) {
            has_strings = true;
            strings_at = entry.d_un.d_ptr;
        }
        if (entry.d_tag == DT_STRSZ) strings_size = entry.d_un.d_val;
        if (entry.d_tag == tag) entries.push_back(entry);
    }
    unsigned long long offset, room;
    if (!has_strings || !file_offset_of(segments, strings_at, &offset, &room) || strings_size > room ||
        !fits(size, offset, strings_size))
        return found;
    const char *text = reinterpret_cast<const char *>(image + offset);
    for (const Elf64_Dyn &entry : entries) {
        if (entry.d_un.d_val >= strings_size) continue;
        const char *name = text + entry.d_un.d_val;
        found.emplace_back(name, strnlen(name, strings_size - entry.d_un.d_val));
    }
    return found;
}

unsigned long long elf_image_end(const unsigned char *head, size_t size) {
    Elf64_Ehdr eh;
    if (size < sizeof eh) return 0;
    memcpy(&eh, head, sizeof eh);
    if (memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64) return 0;
    return eh.e_shoff + (unsigned long long)eh.e_shentsize * eh.e_shnum;
}
