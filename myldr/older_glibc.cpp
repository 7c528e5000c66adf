// Two C library functions that the statically linked C++ runtime calls
// where the build machine's C library has them: arc4random (random_device,
// glibc 2.36) and _dl_find_object (the unwinder, glibc 2.35). Defined here
// from older services, they keep the native stages runnable on the C
// libraries of older releases (no symbol newer than the interpreter's).
#include <dlfcn.h>
#include <link.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdint>

extern "C" {

void arc4random_buf(void *buf, size_t n) {
    auto *bytes = static_cast<unsigned char *>(buf);
    while (n > 0) {
        ssize_t got = getrandom(bytes, n, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return;
        }
        bytes += got;
        n -= size_t(got);
    }
}

uint32_t arc4random(void) {
    uint32_t value = 0;
    arc4random_buf(&value, sizeof value);
    return value;
}

#if __GLIBC_PREREQ(2, 35)
// The loaded object that holds an address, with its exception-handling
// frame table, found by walking the program headers.
int _dl_find_object(void *address, struct dl_find_object *result) {
    struct search {
        uintptr_t address;
        struct dl_find_object *result;
        bool found;
    } s{reinterpret_cast<uintptr_t>(address), result, false};
    dl_iterate_phdr(
        [](struct dl_phdr_info *info, size_t, void *data) -> int {
            auto &s = *static_cast<search *>(data);
            uintptr_t low = UINTPTR_MAX, high = 0;
            void *eh_frame = nullptr;
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                const ElfW(Phdr) &ph = info->dlpi_phdr[i];
                uintptr_t start = info->dlpi_addr + ph.p_vaddr;
                if (ph.p_type == PT_LOAD) {
                    if (start < low) low = start;
                    if (start + ph.p_memsz > high) high = start + ph.p_memsz;
                } else if (ph.p_type == PT_GNU_EH_FRAME) {
                    eh_frame = reinterpret_cast<void *>(start);
                }
            }
            if (s.address < low || s.address >= high) return 0;
            s.result->dlfo_flags = 0;
            s.result->dlfo_map_start = reinterpret_cast<void *>(low);
            s.result->dlfo_map_end = reinterpret_cast<void *>(high);
            s.result->dlfo_link_map = nullptr;
            s.result->dlfo_eh_frame = eh_frame;
            s.found = true;
            return 1;
        },
        &s);
    return s.found ? 0 : -1;
}

#endif

}  // extern "C"
