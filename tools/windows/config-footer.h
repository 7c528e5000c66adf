/* Appended to win32/config_H.gc for miniperl: the definitions perl's own
   Windows makefile adds for a 64-bit GCC build with 64-bit integers and
   double as the number type. */
#ifndef _config_h_footer_
#define _config_h_footer_
#undef PTRSIZE
#undef SSize_t
#undef HAS_ATOLL
#undef HAS_STRTOLL
#undef HAS_STRTOULL
#undef Size_t_size
#undef IVTYPE
#undef UVTYPE
#undef IVSIZE
#undef UVSIZE
#undef NV_PRESERVES_UV
#undef NV_PRESERVES_UV_BITS
#undef IVdf
#undef UVuf
#undef UVof
#undef UVxf
#undef UVXf
#undef USE_64_BIT_INT
#undef Gconvert
#undef HAS_FREXPL
#undef HAS_ISNANL
#undef HAS_MODFL
#undef HAS_MODFL_PROTO
#undef HAS_SQRTL
#undef HAS_STRTOLD
#undef PERL_PRIfldbl
#undef PERL_PRIgldbl
#undef PERL_PRIeldbl
#undef PERL_SCNfldbl
#undef NVTYPE
#undef NVSIZE
#undef LONG_DOUBLESIZE
#undef NV_OVERFLOWS_INTEGERS_AT
#undef NVef
#undef NVff
#undef NVgf
#undef USE_LONG_DOUBLE
#undef I_QUADMATH
#undef USE_QUADMATH
#undef USE_CPLUSPLUS
#undef FILE_ptr
#undef FILE_cnt
#undef FILE_base
#undef FILE_bufsiz
#define FILE_ptr(fp) PERLIO_FILE_ptr(fp)
#define FILE_cnt(fp) PERLIO_FILE_cnt(fp)
#define FILE_base(fp) PERLIO_FILE_base(fp)
#define FILE_bufsiz(fp) (PERLIO_FILE_cnt(fp) + PERLIO_FILE_ptr(fp) - PERLIO_FILE_base(fp))
#define I_STDBOOL
#define LONG_DOUBLESIZE 16
#define PTRSIZE 8
#define SSize_t long long
#define HAS_ATOLL
#define HAS_STRTOLL
#define HAS_STRTOULL
#define Size_t_size 8
#define IVTYPE long long
#define UVTYPE unsigned long long
#define IVSIZE 8
#define UVSIZE 8
#define NV_PRESERVES_UV_BITS 53
#define IVdf "I64d"
#define UVuf "I64u"
#define UVof "I64o"
#define UVxf "I64x"
#define UVXf "I64X"
#define USE_64_BIT_INT
#define Gconvert(x,n,t,b) sprintf((b),"%.*g",(n),(x))
#define NVTYPE double
#define NVSIZE 8
#define NV_OVERFLOWS_INTEGERS_AT 256.0*256.0*256.0*256.0*256.0*256.0*2.0*2.0*2.0*2.0*2.0
#define NVef "e"
#define NVff "f"
#define NVgf "g"
#endif
