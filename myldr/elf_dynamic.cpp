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

// The image's ELF64 header; false when the bytes are no ELF64 image.
bool elf64_header(const unsigned char *image, size_t size, Elf64_Ehdr &eh) {
    if (size < sizeof eh) return false;
    memcpy(&eh, image, sizeof eh);
    return memcmp(eh.e_ident, ELFMAG, SELFMAG) == 0 && eh.e_ident[EI_CLASS] == ELFCLASS64;
}

// The image's header and program headers; false when it is no ELF64 image
// or they do not fit in it.
bool read_segments(const unsigned char *image, size_t size, Elf64_Ehdr &eh, std::vector<Elf64_Phdr> &segments) {
    if (!elf64_header(image, size, eh) || eh.e_phentsize != sizeof(Elf64_Phdr) ||
        !fits(size, eh.e_phoff, eh.e_phnum * sizeof(Elf64_Phdr)))
        return false;
    segments.resize(eh.e_phnum);
    for (size_t i = 0; i < segments.size(); ++i)
        memcpy(&segments[i], image + eh.e_phoff + i * sizeof(Elf64_Phdr), sizeof(Elf64_Phdr));
    return true;
}

}  // namespace

// Read from the program headers, as the dynamic loader reads it: a library
// stripped of its section headers is still a valid one.
std::vector<std::string> elf_dynamic_strings(const unsigned char *image, size_t size, long long tag) {
    std::vector<std::string> found;
    Elf64_Ehdr eh;
    std::vector<Elf64_Phdr> segments;
    if (!read_segments(image, size, eh, segments)) return found;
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
    if (!elf64_header(head, size, eh)) return 0;
    return eh.e_shoff + (unsigned long long)eh.e_shentsize * eh.e_shnum;
}

namespace {

struct dynamic_table {
    unsigned long long value[DT_NUM] = {};
    bool has[DT_NUM] = {};
    long long relacount_at = -1, flags_at = -1, flags_1_at = -1;  // file offsets of those entries
};

bool read_dynamic(const unsigned char *image, size_t size, std::vector<Elf64_Phdr> &segments, dynamic_table &table) {
    Elf64_Ehdr eh;
    if (!read_segments(image, size, eh, segments) || eh.e_machine != EM_X86_64) return false;
    for (const Elf64_Phdr &segment : segments) {
        if (segment.p_type != PT_DYNAMIC || !fits(size, segment.p_offset, segment.p_filesz)) continue;
        for (size_t at = 0; at + sizeof(Elf64_Dyn) <= segment.p_filesz; at += sizeof(Elf64_Dyn)) {
            Elf64_Dyn entry;
            memcpy(&entry, image + segment.p_offset + at, sizeof entry);
            const long long where = (long long)(segment.p_offset + at);
            if (entry.d_tag == DT_NULL) return true;
            if (entry.d_tag >= 0 && entry.d_tag < DT_NUM) {
                table.has[entry.d_tag] = true;
                table.value[entry.d_tag] = entry.d_un.d_val;
            }
            if (entry.d_tag == DT_RELACOUNT) table.relacount_at = where;
            if (entry.d_tag == DT_FLAGS) table.flags_at = where;
            if (entry.d_tag == DT_FLAGS_1) table.flags_1_at = where;
        }
    }
    return false;
}

// Asks for the library to be bound at once; false where no entry can say so.
bool ask_bind_now(unsigned char *image, const dynamic_table &table) {
    Elf64_Dyn entry;
    if (table.flags_at >= 0 || table.flags_1_at >= 0) {
        const bool flags = table.flags_at >= 0;
        memcpy(&entry, image + (flags ? table.flags_at : table.flags_1_at), sizeof entry);
        entry.d_un.d_val |= flags ? DF_BIND_NOW : DF_1_NOW;
        memcpy(image + (flags ? table.flags_at : table.flags_1_at), &entry, sizeof entry);
        return true;
    }
    if (table.relacount_at < 0) return false;
    entry.d_tag = DT_BIND_NOW;
    entry.d_un.d_val = 0;
    memcpy(image + table.relacount_at, &entry, sizeof entry);
    return true;
}

// The relocation's symbol, where it is a function of this library that a
// relative relocation may stand for.
bool own_function(const unsigned char *image, size_t size, unsigned long long symbols, const Elf64_Rela &rela,
                  Elf64_Sym *symbol) {
    const unsigned long long at = symbols + ELF64_R_SYM(rela.r_info) * sizeof(Elf64_Sym);
    if (ELF64_R_SYM(rela.r_info) == 0 || !fits(size, at, sizeof(Elf64_Sym))) return false;
    memcpy(symbol, image + at, sizeof *symbol);
    return symbol->st_shndx != SHN_UNDEF && symbol->st_shndx != SHN_ABS &&
           ELF64_ST_BIND(symbol->st_info) == STB_GLOBAL && ELF64_ST_TYPE(symbol->st_info) == STT_FUNC &&
           ELF64_ST_VISIBILITY(symbol->st_other) == STV_DEFAULT;
}

size_t bind_in(unsigned char *image, size_t size, unsigned long long symbols, unsigned long long at,
               unsigned long long length) {
    size_t bound = 0;
    for (unsigned long long r = at; r + sizeof(Elf64_Rela) <= at + length; r += sizeof(Elf64_Rela)) {
        Elf64_Rela rela;
        memcpy(&rela, image + r, sizeof rela);
        const unsigned type = ELF64_R_TYPE(rela.r_info);
        const bool pointer = type == R_X86_64_64, slot = type == R_X86_64_GLOB_DAT || type == R_X86_64_JUMP_SLOT;
        Elf64_Sym symbol;
        if (!(pointer || (slot && rela.r_addend == 0)) || !own_function(image, size, symbols, rela, &symbol)) continue;
        rela.r_info = ELF64_R_INFO(0, R_X86_64_RELATIVE);
        rela.r_addend += (long long)symbol.st_value;
        memcpy(image + r, &rela, sizeof rela);
        ++bound;
    }
    return bound;
}

// The file offset of the table at that address, where all of its bytes lie
// in the image.
bool table_at(const std::vector<Elf64_Phdr> &segments, size_t size, unsigned long long address,
              unsigned long long length, unsigned long long *offset) {
    unsigned long long room;
    return file_offset_of(segments, address, offset, &room) && length <= room && fits(size, *offset, length);
}

}  // namespace

size_t bind_own_functions(unsigned char *image, size_t size) {
    std::vector<Elf64_Phdr> segments;
    dynamic_table table;
    unsigned long long symbols, at;
    if (!read_dynamic(image, size, segments, table) || !table.has[DT_SYMTAB] ||
        !table_at(segments, size, table.value[DT_SYMTAB], 0, &symbols))
        return 0;
    size_t bound = 0;
    if (table.has[DT_RELA] && table_at(segments, size, table.value[DT_RELA], table.value[DT_RELASZ], &at))
        bound += bind_in(image, size, symbols, at, table.value[DT_RELASZ]);
    if (table.has[DT_JMPREL] && table.value[DT_PLTREL] == DT_RELA &&
        table_at(segments, size, table.value[DT_JMPREL], table.value[DT_PLTRELSZ], &at) && ask_bind_now(image, table))
        bound += bind_in(image, size, symbols, at, table.value[DT_PLTRELSZ]);
    return bound;
}
