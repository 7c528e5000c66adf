/* Binds C library functions whose newest symbol versions came with releases
   after glibc 2.17 to their older versions, which behave the same for these
   callers: the portable runtime then needs only an older C library. Included
   into every unit of the portable build (-include). */
#if defined(__x86_64__) && defined(__linux__) && !defined(__ASSEMBLER__)
/* glibc 2.29 gave these new versions without the SVID error handling. */
__asm__(".symver exp,exp@GLIBC_2.2.5");
__asm__(".symver log,log@GLIBC_2.2.5");
__asm__(".symver pow,pow@GLIBC_2.2.5");
__asm__(".symver exp2,exp2@GLIBC_2.2.5");
__asm__(".symver log2,log2@GLIBC_2.2.5");
/* glibc 2.23 gave lgamma a version that leaves signgam alone under ISO C. */
__asm__(".symver lgamma,lgamma@GLIBC_2.2.5");
/* glibc 2.28's fcntl64 is fcntl on 64-bit systems. */
__asm__(".symver fcntl64,fcntl@GLIBC_2.2.5");
#endif
