// The second-stage host: one embedded interpreter running the bootstrap.
#pragma once
#include <EXTERN.h>
#include <perl.h>

#include <string>
#include <vector>

// The interpreter's version ("5.36.0").
constexpr const char interpreter_version[] =
    STRINGIFY(PERL_REVISION) "." STRINGIFY(PERL_VERSION) "." STRINGIFY(PERL_SUBVERSION);

// The host's start-up of the environment (BOOT): the program's names and
// arguments, the protocol variables, the private directory. Done once.
void boot_host(pTHX);

// Closes the standard descriptors the caller left closed, which the host
// held while it started, as the program starts.
void release_standard_descriptors(pTHX);

// The private directory, whose libraries the dynamic loader must be shown
// when the host runs in the launcher's process; nullptr otherwise.
const char *private_library_dir(pTHX);

// The packed file to read: the launcher's published path, else $0.
std::string packed_program_path(pTHX);

// Where the payload of an open file lies: found is false without the
// trailer's magic; from is -1 when its length runs past the file's start.
struct payload_bounds {
    bool found;
    long long from, end;
};
payload_bounds find_payload(int fd);

// What a record holds, by its name: a module (or the loader's auto-split
// file), compiled; a shared library or program below shlib/, written under
// its own name; another native file (a native library, its data), written
// under its CRC.
enum class record_kind { module, shared_library, native };
record_kind kind_of_record(const std::string &name);

// A record of the payload: its name, CRC (8 hex digits, or empty), where
// its content lies, its stored and real length, and its kind.
struct payload_record {
    std::string name, crc;
    long long at;
    unsigned long stored, size;
    bool deflated;
    record_kind kind;
};
// The records from offset from on, up to the first that is no record or
// runs past end; behind is the offset after the last.
std::vector<payload_record> read_records(int fd, long long from, long long end, long long &behind);
// A record's content, inflated and checked against its CRC; false when it
// cannot be read or is damaged.
bool record_content(int fd, const payload_record &record, std::string &content);

// A CRC as 8 lower-case hex digits; the CRC-32 of ZIP of bytes so.
std::string crc_hex(unsigned long crc);
std::string crc32_hex(const char *bytes, size_t len);

// After a native library's copy at failed could not be loaded: that copy
// and the copies of the carried shared libraries are checked against their
// records' or members' CRC, and those with other content written again
// (the load is then tried once more); where the bootstrap served the run,
// the record copy it wrote at failed. True when any was.
bool mend_library_copies(pTHX_ const std::string &failed);

// The main program text of a program handed over (a hash as MOX::Program's
// hand-over describes it; its file is noted in it), built natively; false
// for a program whose "#!" line carries switches, that has a data line or
// a prelude, whose text is UTF-16 or whose name a line directive cannot
// hold: MOX::Program writes those.
bool native_hand_over_text(pTHX_ HV *program, std::string &text);

// The parser reads text in place of the next "__END__" line of the source
// being compiled, or, with replace_rest, in place of all of the source's
// lines not yet read.
void hand_over_source(pTHX_ SV *text, bool replace_rest);

// Called as the parser reaches the end of the handed-over program's text:
// records where it ends (its package and hints; its DATA handle).
void program_text_ends(pTHX);

// The run object (run.cpp): the state of this start, by field. A field is
// made where missing; run_table's holds a hash; run_string is nullptr for
// a field that is missing or undefined.
HV *run_object(pTHX);
SV *run_field(pTHX_ const char *name);
HV *run_table(pTHX_ const char *name);
const char *run_string(pTHX_ const char *name);

extern "C" {
void host_xs_init(pTHX);
void XS_Internals_MOX_BOOT(pTHX_ CV *cv);
void XS_Internals_MOX_RUN(pTHX_ CV *cv);
void XS_Internals_MOX_CRC32(pTHX_ CV *cv);
void XS_Internals_MOX_INFLATE(pTHX_ CV *cv);
void XS_Internals_MOX_HAND_OVER(pTHX_ CV *cv);
void XS_Internals_MOX_CONFIG(pTHX_ CV *cv);
void XS_Internals_MOX_SETTING(pTHX_ CV *cv);
void XS_Internals_MOX_TREE_ONCE(pTHX_ CV *cv);
void XS_Internals_MOX_NEW_FILE(pTHX_ CV *cv);
void XS_Internals_MOX_EXTRACT(pTHX_ CV *cv);
void XS_Internals_MOX_ZIP_INDEX(pTHX_ CV *cv);
void XS_Internals_MOX_RECORDS(pTHX_ CV *cv);
void XS_Internals_MOX_RECORD_KIND(pTHX_ CV *cv);
void XS_Internals_MOX_PAYLOAD(pTHX_ CV *cv);
void XS_Internals_MOX_IMAGE_END(pTHX_ CV *cv);
void XS_Internals_MOX_SLOT_VALUE(pTHX_ CV *cv);
void XS_Internals_MOX_UNSAFE_DIR(pTHX_ CV *cv);
void XS_Internals_MOX_PROGRAM_PATH(pTHX_ CV *cv);
void XS_Internals_MOX_NATIVE_START(pTHX_ CV *cv);
void XS_Internals_MOX_RECORD_COPY(pTHX_ CV *cv);
void XS_Internals_MOX_RECORD_FOR(pTHX_ CV *cv);
void XS_Internals_MOX_ARCHIVE_DIRS(pTHX_ CV *cv);
void XS_Internals_MOX_HOOK_OBJECTS(pTHX_ CV *cv);
void XS_Internals_MOX_WRITE_COPY(pTHX_ CV *cv);
void XS_Internals_MOX_PROGRAM_COMPILES(pTHX_ CV *cv);
void XS_Internals_MOX_HAND_OVER_TEXT(pTHX_ CV *cv);
void XS_Internals_MOX_PROGRAM_STARTS(pTHX_ CV *cv);
void XS_Internals_MOX_SCRIPT_NAME(pTHX_ CV *cv);
void XS_Internals_MOX_XS_LOAD(pTHX_ CV *cv);
void XS_Internals_MOX_CACHED_LIBRARY(pTHX_ CV *cv);
void XS_Internals_MOX_MEND_COPIES(pTHX_ CV *cv);
void boot_DynaLoader_in_host(pTHX_ CV *cv);
}
