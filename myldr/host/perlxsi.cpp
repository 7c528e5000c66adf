// The extension initialiser handed to perl_parse.
#include "host.h"

#include <XSUB.h>

extern "C" void host_xs_init(pTHX) {
    newXS("DynaLoader::boot_DynaLoader", boot_DynaLoader_in_host, "perlxsi.c");
    // The empty prototype: the routine takes no arguments.
    newXS_flags("Internals::MOX::BOOT", XS_Internals_MOX_BOOT, "", "", 0);
    newXS_flags("Internals::MOX::RUN", XS_Internals_MOX_RUN, "", "", 0);
    newXS_flags("Internals::MOX::CRC32", XS_Internals_MOX_CRC32, "", "$", 0);
    newXS_flags("Internals::MOX::INFLATE", XS_Internals_MOX_INFLATE, "", "$$", 0);
    newXS_flags("Internals::MOX::HAND_OVER", XS_Internals_MOX_HAND_OVER, "", "$", 0);
    newXS_flags("Internals::MOX::ZIP_INDEX", XS_Internals_MOX_ZIP_INDEX, "", "$$", 0);
    newXS_flags("Internals::MOX::EXTRACT", XS_Internals_MOX_EXTRACT, "", "$$", 0);
    newXS_flags("Internals::MOX::TREE_ONCE", XS_Internals_MOX_TREE_ONCE, "", "$$$$$", 0);
    newXS_flags("Internals::MOX::NEW_FILE", XS_Internals_MOX_NEW_FILE, "", "$$$", 0);
    newXS_flags("Internals::MOX::RECORDS", XS_Internals_MOX_RECORDS, "", "$$$", 0);
    newXS_flags("Internals::MOX::RECORD_KIND", XS_Internals_MOX_RECORD_KIND, "", "$", 0);
    newXS_flags("Internals::MOX::PAYLOAD", XS_Internals_MOX_PAYLOAD, "", "$", 0);
    newXS_flags("Internals::MOX::IMAGE_END", XS_Internals_MOX_IMAGE_END, "", "$", 0);
    newXS_flags("Internals::MOX::SLOT_VALUE", XS_Internals_MOX_SLOT_VALUE, "", "$$", 0);
    newXS_flags("Internals::MOX::UNSAFE_DIR", XS_Internals_MOX_UNSAFE_DIR, "", "$", 0);
    newXS_flags("Internals::MOX::SETTING", XS_Internals_MOX_SETTING, "", "$$", 0);
    newXS_flags("Internals::MOX::CONFIG", XS_Internals_MOX_CONFIG, "", "", 0);
    newXS_flags("Internals::MOX::PROGRAM_PATH", XS_Internals_MOX_PROGRAM_PATH, "", "", 0);
    newXS_flags("Internals::MOX::NATIVE_START", XS_Internals_MOX_NATIVE_START, "", "$$", 0);
    newXS_flags("Internals::MOX::RECORD_COPY", XS_Internals_MOX_RECORD_COPY, "", "$", 0);
    newXS("Internals::MOX::HOOK_OBJECTS", XS_Internals_MOX_HOOK_OBJECTS, "");
    newXS_flags("Internals::MOX::WRITE_COPY", XS_Internals_MOX_WRITE_COPY, "", "$", 0);
    newXS_flags("Internals::MOX::MEND_COPIES", XS_Internals_MOX_MEND_COPIES, "", "$", 0);
    newXS_flags("Internals::MOX::HAND_OVER_TEXT", XS_Internals_MOX_HAND_OVER_TEXT, "", "$", 0);
    newXS_flags("Internals::MOX::PROGRAM_COMPILES", XS_Internals_MOX_PROGRAM_COMPILES, "", "", 0);
    newXS_flags("Internals::MOX::PROGRAM_STARTS", XS_Internals_MOX_PROGRAM_STARTS, "", "", 0);
    newXS_flags("Internals::MOX::SCRIPT_NAME", XS_Internals_MOX_SCRIPT_NAME, "", "$", 0);
    newXS("Internals::MOX::XS_LOAD", XS_Internals_MOX_XS_LOAD, "");
    newXS_flags("Internals::MOX::CACHED_LIBRARY", XS_Internals_MOX_CACHED_LIBRARY, "", "$", 0);
    // Before any Perl code: the runtime's names for the start's state are
    // the run object's fields.
    run_object(aTHX);
}
