// Reading ELF64 images: where one ends, and its dynamic section's names a
// shared library is known by (DT_SONAME) and needs (DT_NEEDED). For the
// build's embedding step, the POSIX platform layer and the host
// (lib/MOX/Elf.pm is the same for Perl where no host runs).
#pragma once
#include <cstddef>
#include <string>
#include <vector>

// The strings that the dynamic section of the ELF64 image names under tag,
// in order; empty when the bytes are no such file or its tables do not fit
// in them.
std::vector<std::string> elf_dynamic_strings(const unsigned char *image, size_t size, long long tag);

// Where the image that begins with head (its first 64 bytes or more) ends:
// its section headers come last. 0 when it is no ELF64 image or has no
// section headers.
unsigned long long elf_image_end(const unsigned char *head, size_t size);
