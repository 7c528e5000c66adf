#include "elf_dynamic.h"

#include <elf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform.h"
#include "test_env.h"

namespace {

using image = std::vector<unsigned char>;
using names = std::vector<std::string>;

template <typename T> void put(image &bytes, size_t at, const T &value) {
    if (bytes.size() < at + sizeof value) bytes.resize(at + sizeof value);
    memcpy(bytes.data() + at, &value, sizeof value);
}

// A library as the dynamic loader sees it, and nothing more: the ELF
// header, a loaded segment, the dynamic segment and its strings; no
// section headers.
image library_without_sections(const names &needed, const std::string &soname) {
    const size_t phoff = sizeof(Elf64_Ehdr), dyn_at = phoff + 2 * sizeof(Elf64_Phdr);
    const unsigned long long base = 0x10000;
    std::string strings(1, '\0');
    std::vector<Elf64_Dyn> entries;
    for (const std::string &name : needed) {
        entries.push_back({DT_NEEDED, {strings.size()}});
        strings += name + '\0';
    }
    entries.push_back({DT_SONAME, {strings.size()}});
    strings += soname + '\0';
    const size_t str_at = dyn_at + (entries.size() + 3) * sizeof(Elf64_Dyn);
    entries.push_back({DT_STRTAB, {base + str_at}});
    entries.push_back({DT_STRSZ, {strings.size()}});
    entries.push_back({DT_NULL, {0}});
    image bytes;
    Elf64_Ehdr eh{};
    memcpy(eh.e_ident, ELFMAG, SELFMAG);
    eh.e_ident[EI_CLASS] = ELFCLASS64;
    eh.e_type = ET_DYN;
    eh.e_phoff = phoff;
    eh.e_phentsize = sizeof(Elf64_Phdr);
    eh.e_phnum = 2;
    eh.e_ehsize = sizeof eh;
    const size_t total = str_at + strings.size();
    put(bytes, 0, eh);
    put(bytes, phoff, Elf64_Phdr{PT_LOAD, PF_R, 0, base, base, total, total, 0x1000});
    put(bytes, phoff + sizeof(Elf64_Phdr),
        Elf64_Phdr{PT_DYNAMIC, PF_R, dyn_at, base + dyn_at, base + dyn_at, entries.size() * sizeof(Elf64_Dyn),
                   entries.size() * sizeof(Elf64_Dyn), 8});
    for (size_t i = 0; i < entries.size(); ++i) put(bytes, dyn_at + i * sizeof(Elf64_Dyn), entries[i]);
    bytes.resize(total);
    memcpy(bytes.data() + str_at, strings.data(), strings.size());
    return bytes;
}

names strings_of(const image &bytes, long long tag) { return elf_dynamic_strings(bytes.data(), bytes.size(), tag); }

}  // namespace

TEST(ElfDynamic, ReadFromTheProgramHeadersWithoutSectionHeaders) {
    const image bytes = library_without_sections({"libcycb.so", "libc.so.6"}, "libcyca.so");
    EXPECT_EQ(strings_of(bytes, DT_NEEDED), (names{"libcycb.so", "libc.so.6"}));
    EXPECT_EQ(strings_of(bytes, DT_SONAME), (names{"libcyca.so"}));
}

TEST(ElfDynamic, ARealLibraryReadsTheSameWithItsSectionHeadersGone) {
    std::ifstream in("/lib/x86_64-linux-gnu/libm.so.6", std::ios::binary);
    image bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    ASSERT_GT(bytes.size(), sizeof(Elf64_Ehdr));
    const names needed = strings_of(bytes, DT_NEEDED);
    EXPECT_NE(std::find(needed.begin(), needed.end(), "libc.so.6"), needed.end());
    Elf64_Ehdr eh;
    memcpy(&eh, bytes.data(), sizeof eh);
    eh.e_shoff = 0;
    eh.e_shnum = 0;
    eh.e_shstrndx = 0;
    put(bytes, 0, eh);
    EXPECT_EQ(strings_of(bytes, DT_NEEDED), needed);
    EXPECT_EQ(strings_of(bytes, DT_SONAME), (names{"libm.so.6"}));
}

TEST(ElfDynamic, DamagedOrCutShortGivesNothing) {
    const image whole = library_without_sections({"liba.so"}, "libb.so");
    for (size_t cut = 0; cut < whole.size(); ++cut) {
        const image part(whole.begin(), whole.begin() + long(cut));
        EXPECT_TRUE(strings_of(part, DT_NEEDED).empty()) << "cut at " << cut;
    }
    image no_segments = whole;
    Elf64_Ehdr eh;
    memcpy(&eh, no_segments.data(), sizeof eh);
    eh.e_phnum = 0;
    put(no_segments, 0, eh);
    EXPECT_TRUE(strings_of(no_segments, DT_NEEDED).empty());
    image not_elf = whole;
    not_elf[1] = 'X';
    EXPECT_TRUE(strings_of(not_elf, DT_NEEDED).empty());
}

TEST(ElfDynamic, LibrariesThatNeedEachOther) {
    ScratchDir dir("elf_dynamic_test");
    auto library = [&](const std::string &name, const names &needed) {
        const image bytes = library_without_sections(needed, name);
        std::ofstream(dir.path + "/" + name, std::ios::binary)
            .write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
    };
    library("liba.so", {"libb.so", "libc.so.6"});
    library("libb.so", {"libthird.so"});
    library("libthird.so", {"liba.so"});
    library("libchain.so", {"libend.so"});
    library("libend.so", {"libmissing.so"});
    for (auto [given, cycle] : std::vector<std::pair<names, bool>>{
             {{"liba.so"}, true},
             {{"libchain.so", "libend.so"}, false},
             {{"libend.so", "libb.so"}, true},
             {{"libmissing.so"}, false},
             {{}, false}})
        EXPECT_EQ(plat::libraries_need_each_other(dir.path.c_str(), given), cycle) << ::testing::PrintToString(given);
}

namespace {

image read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

template <typename T> T get(const image &bytes, size_t at) {
    T value;
    memcpy(&value, bytes.data() + at, sizeof value);
    return value;
}

// The relocations of the library's sections of that type, with the symbol
// table they name, read through the section headers.
struct relocations {
    std::vector<Elf64_Rela> entries;
    std::vector<Elf64_Sym> symbols;
};

relocations relocations_of(const image &bytes) {
    relocations found;
    const auto eh = get<Elf64_Ehdr>(bytes, 0);
    for (unsigned i = 0; i < eh.e_shnum; ++i) {
        const auto sh = get<Elf64_Shdr>(bytes, eh.e_shoff + i * sizeof(Elf64_Shdr));
        if (sh.sh_type == SHT_RELA)
            for (size_t at = 0; at < sh.sh_size; at += sizeof(Elf64_Rela))
                found.entries.push_back(get<Elf64_Rela>(bytes, sh.sh_offset + at));
        if (sh.sh_type == SHT_DYNSYM)
            for (size_t at = 0; at < sh.sh_size; at += sizeof(Elf64_Sym))
                found.symbols.push_back(get<Elf64_Sym>(bytes, sh.sh_offset + at));
    }
    return found;
}

bool names_own_function(const relocations &r, const Elf64_Rela &rela) {
    const unsigned type = ELF64_R_TYPE(rela.r_info);
    if (type != R_X86_64_64 && type != R_X86_64_GLOB_DAT && type != R_X86_64_JUMP_SLOT) return false;
    const Elf64_Sym &symbol = r.symbols.at(ELF64_R_SYM(rela.r_info));
    return ELF64_R_SYM(rela.r_info) != 0 && symbol.st_shndx != SHN_UNDEF && ELF64_ST_TYPE(symbol.st_info) == STT_FUNC &&
           ELF64_ST_BIND(symbol.st_info) == STB_GLOBAL;
}

std::vector<long long> dynamic_tags(const image &bytes) {
    std::vector<long long> tags;
    const auto eh = get<Elf64_Ehdr>(bytes, 0);
    for (unsigned i = 0; i < eh.e_shnum; ++i) {
        const auto sh = get<Elf64_Shdr>(bytes, eh.e_shoff + i * sizeof(Elf64_Shdr));
        if (sh.sh_type == SHT_DYNAMIC)
            for (size_t at = 0; at < sh.sh_size; at += sizeof(Elf64_Dyn)) tags.push_back(get<Elf64_Dyn>(bytes, sh.sh_offset + at).d_tag);
    }
    return tags;
}

}  // namespace

// The interpreter library of this machine, built without -Bsymbolic: every
// reference to one of its own functions becomes a relative relocation to
// that function, the rest stay, and the library asks to be bound at once.
TEST(ElfDynamic, TheInterpreterLibrarysOwnFunctionsAreBound) {
    const image original = read_file(MOX_TEST_PERL_LIBRARY);
    ASSERT_GT(original.size(), sizeof(Elf64_Ehdr));
    image bound = original;
    const size_t count = bind_own_functions(bound.data(), bound.size());
    EXPECT_GT(count, 1000u);
    const relocations before = relocations_of(original), after = relocations_of(bound);
    ASSERT_EQ(before.entries.size(), after.entries.size());
    size_t changed = 0;
    for (size_t i = 0; i < before.entries.size(); ++i) {
        const Elf64_Rela &was = before.entries[i], &is = after.entries[i];
        EXPECT_EQ(was.r_offset, is.r_offset);
        EXPECT_FALSE(names_own_function(after, is)) << "relocation " << i;
        if (!names_own_function(before, was)) {
            EXPECT_EQ(was.r_info, is.r_info) << "relocation " << i;
            continue;
        }
        ++changed;
        EXPECT_EQ(ELF64_R_TYPE(is.r_info), unsigned(R_X86_64_RELATIVE));
        EXPECT_EQ(is.r_addend, was.r_addend + (long long)before.symbols[ELF64_R_SYM(was.r_info)].st_value);
    }
    EXPECT_EQ(changed, count);
    const std::vector<long long> tags = dynamic_tags(bound);
    EXPECT_NE(std::find(tags.begin(), tags.end(), DT_BIND_NOW), tags.end());
    EXPECT_EQ(bind_own_functions(bound.data(), bound.size()), 0u) << "a second pass finds nothing left";
}

TEST(ElfDynamic, BindingLeavesOtherBytesAlone) {
    const image whole = library_without_sections({"liba.so"}, "libb.so");
    image copy = whole;
    EXPECT_EQ(bind_own_functions(copy.data(), copy.size()), 0u);
    EXPECT_EQ(copy, whole);
    image not_elf(4096, 'x');
    EXPECT_EQ(bind_own_functions(not_elf.data(), not_elf.size()), 0u);
    EXPECT_EQ(not_elf, image(4096, 'x'));
}
