// Reading an ELF64 file's dynamic section: the names a shared library is
// known by (DT_SONAME) and needs (DT_NEEDED). For the build's embedding step
// and the POSIX platform layer.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

// The strings that the dynamic section of the ELF64 image names under tag,
// in order; empty when the bytes are no such file or its tables do not fit
// in them.
std::vector<std::string> elf_dynamic_strings(const unsigned char *image, size_t size, long long tag);
