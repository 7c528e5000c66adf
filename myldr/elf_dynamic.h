// Reading ELF64 images: where one ends, and the names its dynamic section
// says a shared library is known by (DT_SONAME) and needs (DT_NEEDED); and
// binding a library's references to its own functions. For the build's
// embedding step, the POSIX platform layer and the host (lib/MOX/Elf.pm
// reads the same for Perl where no host runs).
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

// Turns the x86-64 library's relocations that name a function it defines
// itself (global, default visibility) into relative ones, so that the dynamic
// loader looks up only what other libraries define: a library built without
// -Bsymbolic otherwise costs one symbol lookup for each such reference. The
// references bound in the procedure linkage table need the library bound at
// once, which the flag that takes the place of DT_RELACOUNT (a hint only)
// asks for; where none can be set, those stay as they are. Returns the
// number of relocations changed; 0 for bytes that are no such library.
size_t bind_own_functions(unsigned char *image, size_t size);
