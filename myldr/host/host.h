// The second-stage host: one embedded interpreter running the bootstrap.
#pragma once
#include <EXTERN.h>
#include <perl.h>

extern "C" {
void host_xs_init(pTHX);
void XS_Internals_MOX_BOOT(pTHX_ CV *cv);
void XS_Internals_MOX_CRC32(pTHX_ CV *cv);
void XS_Internals_MOX_INFLATE(pTHX_ CV *cv);
void XS_Internals_MOX_HAND_OVER(pTHX_ CV *cv);
void XS_Internals_MOX_CONFIG(pTHX_ CV *cv);
void XS_Internals_MOX_EXTRACT_TREE(pTHX_ CV *cv);
void XS_Internals_MOX_EXTRACT(pTHX_ CV *cv);
void XS_Internals_MOX_ZIP_INDEX(pTHX_ CV *cv);
void XS_Internals_MOX_RECORDS(pTHX_ CV *cv);
void XS_Internals_MOX_PAYLOAD(pTHX_ CV *cv);
void XS_Internals_MOX_UNSAFE_DIR(pTHX_ CV *cv);
void XS_Internals_MOX_PROGRAM_PATH(pTHX_ CV *cv);
}
