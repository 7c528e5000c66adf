#include "elf_dynamic.h"

#include <elf.h>

#include <cstring>

namespace {

bool fits(size_t size, unsigned long long offset, unsigned long long length) {
    return offset <= size && length <= size - offset;
}

}  // namespace

std::vector<std::string> elf_dynamic_strings(const unsigned char *image, size_t size, long long tag) {
    std::vector<std::string> found;
    Elf64_Ehdr eh;
    if (size < sizeof eh) return found;
    memcpy(&eh, image, sizeof eh);
    if (memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
        eh.e_shentsize != sizeof(Elf64_Shdr) || !fits(size, eh.e_shoff, eh.e_shnum * sizeof(Elf64_Shdr)))
        return found;
    std::vector<Elf64_Shdr> sections(eh.e_shnum);
    memcpy(sections.data(), image + eh.e_shoff, sections.size() * sizeof(Elf64_Shdr));
    for (const Elf64_Shdr &dynamic : sections) {
        if (dynamic.sh_type != SHT_DYNAMIC || dynamic.sh_link >= sections.size()) continue;
        const Elf64_Shdr &strings = sections[dynamic.sh_link];
        if (!fits(size, dynamic.sh_offset, dynamic.sh_size) || !fits(size, strings.sh_offset, strings.sh_size)) break;
        const char *text = reinterpret_cast<const char *>(image + strings.sh_offset);
        for (size_t at = 0; at + sizeof(Elf64_Dyn) <= dynamic.sh_size; at += sizeof(Elf64_Dyn)) {
            Elf64_Dyn entry;
            memcpy(&entry, image + dynamic.sh_offset + at, sizeof entry);
            if (entry.d_tag != tag || entry.d_un.d_val >= strings.sh_size) continue;
            const char *name = text + entry.d_un.d_val;
            found.emplace_back(name, strnlen(name, strings.sh_size - entry.d_un.d_val));
        }
        break;
    }
    return found;
}
