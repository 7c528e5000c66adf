// The native start-up: where a launcher started the host for a run that is
// not clean, the host does the start-up's lookups itself and writes the
// files a run needs (the launcher writes the archive's tree and shared
// libraries on a first run), and the bootstrap compiles only its first
// part (see its native_start). Anything else starts as usual.
#include "host.h"

#include <XSUB.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "env_store.h"
#include "messages.h"
#include "mktmpdir.h"
#include "new_file.h"
#include "paths.h"
#include "payload_format.h"
#include "platform.h"
#include "zip_extract.h"

extern "C" const char mox_bootstrap_script[];

namespace {

const char state_key[] = "MOX::native_start";
const std::string perl_version = interpreter_version;

// The archive's directories of modules, in the order they are looked in
// (the archive finder then looks at its top as well).
const std::vector<std::string> archive_dirs = {"lib", "arch", ARCHNAME, perl_version, perl_version + "/" ARCHNAME};

// The records of the running file, as the module hook and the dynamic
// loader's hook ask for them.
struct start_state {
    int fd = -1;
    std::string progname, temp;
    std::map<std::string, payload_record> modules;            // not yet required, by name
    std::map<std::string, std::vector<std::string>> by_leaf;  // module names by last component
    std::map<std::string, payload_record> pending;            // native copies not yet written, by name
    std::map<std::string, payload_record> native_copies;      // every native record, by its copy's path
    std::map<std::string, zip_entry> members;                 // the archive's, the first of each name
    bool carries_programs = false;                            // programs among the shared libraries
};

start_state &state_of(pTHX) {
    SV **slot = hv_fetch(PL_modglobal, state_key, sizeof state_key - 1, FALSE);
    if (!slot) croak("the native start-up was not made");
    return *INT2PTR(start_state *, SvIV(*slot));
}

// A readable copy of the size wanted is there (one emptied or cut short is
// written again).
bool copy_is_there(const std::string &path, unsigned long size) {
    return plat::can_read(path.c_str()) && plat::regular_file_size(path.c_str()) == (long long)size;
}

bool read_file(const std::string &path, unsigned long size, std::string &content) {
    int fd = plat::open_for_read(path.c_str());
    if (fd < 0) return false;
    content.assign(size, '\0');
    const bool whole = plat::read_bytes_at(fd, &content[0], size, 0) == long(size);
    plat::close_fd(fd);
    return whole;
}

// Whether the copy at path holds the content of that CRC (8 hex digits).
bool copy_holds(const std::string &path, unsigned long size, const std::string &crc) {
    std::string content;
    return copy_is_there(path, size) && read_file(path, size, content) &&
           crc32_hex(content.data(), content.size()) == crc;
}

std::string full_name(const payload_record &r) { return r.crc.empty() ? r.name : r.crc + "/" + r.name; }

// Dies as the bootstrap does on a damaged record (with no system error, so
// that the exit status is perl's own for a die).
[[noreturn]] void refuse_damaged(pTHX_ const start_state &w, const payload_record &r) {
    errno = 0;
    croak("Damaged record \"%s\" in %s\n", full_name(r).c_str(), w.progname.c_str());
}

std::string leaf_of(const std::string &name) { return name.substr(name.rfind('/') + 1); }

std::string extension_of(const std::string &leaf) {
    const size_t dot = leaf.rfind('.');
    return dot == std::string::npos ? std::string() : leaf.substr(dot);
}

bool is_shared_library_record(const payload_record &r) { return r.kind == record_kind::shared_library; }

bool is_native_record(const payload_record &r) { return r.kind != record_kind::module; }

std::string native_copy_path(const start_state &w, const payload_record &r) {
    if (is_shared_library_record(r)) return w.temp + "/" + leaf_of(r.name);
    return w.temp + "/" + r.crc + extension_of(leaf_of(r.name));
}

// A copy's mode: a library's or program's 0755, else a new file's as the
// umask leaves it.
unsigned copy_mode(bool executable) { return executable ? 0755 : umask_mode; }

// A module's copy (small, and read by the interpreter next) has its CRC
// checked on every use: one of the right size with other content (a disk
// that lost a written file's blocks) is written again. A library's copy is
// checked where loading it fails (mend_library_copies).
bool copy_is_good(const std::string &path, const payload_record &r, bool executable) {
    return executable || r.crc.empty() ? copy_is_there(path, r.size) : copy_holds(path, r.size, r.crc);
}

// Writes the record's copy, unless a good one is there; dies as the
// bootstrap's writing does when the record is damaged or the file cannot be
// written.
void write_copy(pTHX_ const start_state &w, const payload_record &r, const std::string &path, bool executable) {
    if (copy_is_good(path, r, executable)) return;
    const unsigned mode = copy_mode(executable);
    std::string content;
    errno = 0;
    if (!record_content(w.fd, r, content)) {
        if (errno == ENOMEM)
            croak("%s", failure_message(w.progname.c_str(), "out of memory reading " + full_name(r), ENOMEM).c_str());
        refuse_damaged(aTHX_ w, r);
    }
    new_file_result result = write_new_file(path.c_str(), mode, content);
    // Something removed the private directory while the program runs.
    int err;
    if (result == new_file_result::not_created && make_private_dir_again(w.temp.c_str(), &err).empty())
        result = write_new_file(path.c_str(), mode, content);
    if (result != new_file_result::written)
        croak("%s: cannot write %s: %s\n", w.progname.c_str(), path.c_str(), strerror(errno));
}

// The bootstrap's slot that packing fills with "MOX_EAGER=1" when every
// record is to be compiled at start-up.
bool eager_requested() {
    const char *slot = strstr(mox_bootstrap_script, "__ENV_MOX_EAGER__");
    return slot && setting_of(payload::slot_value(slot, payload::slot_size, "EAGER").c_str()) == setting::on;
}

bool has_line_break(const char *value) { return value && strchr(value, '\n'); }

// The run is one the native start-up can serve: started by the launcher, not
// clean, no debugging output, no tool options, and nothing to pass on that
// only the full start-up knows.
bool run_qualifies(pTHX) {
    const char *initialized = env_get("MOX_INITIALIZED");
    if (!initialized || strcmp(initialized, "1") != 0 || !env_get("MOX_SPAWNED")) return false;
    if (!env_given(env_get("MOX_TEMP")) || has_line_break(env_get("MOX_TEMP")) || has_line_break(env_get("MOX_PROGNAME")))
        return false;
    if (setting_on("MOX_CLEAN") || setting_on("MOX_DEBUG") || env_given(env_get("MOX_ARGV_0"))) return false;
    if (eager_requested()) return false;
    SV **first = av_fetch(get_av("ARGV", GV_ADD), 0, FALSE);
    if (first && strcmp(SvPV_nolen(*first), "--mox-options") == 0) return false;
    // Started as its own interpreter ($^X): perl's command line instead.
    return !setting_on("MOX_AS_PERL");
}

// A member's copy at path: an earlier run's, else written now, with its
// content in *content where asked. False where the member is damaged or the
// copy cannot be written (the full start-up then says why).
bool member_copy_at(const start_state &w, const zip_entry &e, const std::string &path, bool executable,
                    std::string *content) {
    // A script's copy is read whole: its CRC is checked as well.
    if (copy_is_there(path, e.size) &&
        (!content || (read_file(path, e.size, *content) && crc32_of(content->data(), content->size()) == e.crc)))
        return true;
    std::string bytes;
    if (!read_member(w.fd, e, bytes) ||
        write_new_file(path.c_str(), copy_mode(executable), bytes) != new_file_result::written)
        return false;
    if (content) content->swap(bytes);
    return true;
}

// A script member's copy, named by its CRC, and its text.
bool member_copy(const start_state &w, const zip_entry &e, std::string &path, std::string &content) {
    path = w.temp + "/" + crc_hex(e.crc) + ".pl";
    return member_copy_at(w, e, path, false, &content);
}

// An entry script that only runs a member of its archive as the program
// says so on its first line, "# mox-start: member NAME" (packing writes it):
// the native start-up runs that member itself. Any other entry script runs
// as a file in the full start-up.
bool program_of_entry(const std::string &entry, std::string &program) {
    static const std::string marker = "# mox-start: member ";
    const size_t end = entry.find('\n');
    if (end == std::string::npos || entry.compare(0, marker.size(), marker) != 0) return false;
    program = entry.substr(marker.size(), end - marker.size());
    return !program.empty();
}

// The name under which a shared library or program the archive carries
// below shlib/ (for this interpreter's version and architecture, where it
// names them) is written into the private directory; empty for other names.
std::string shared_library_leaf(const std::string &name) {
    const size_t prefix = shlib_prefix(name);
    if (!prefix) return std::string();
    std::string rest = name.substr(prefix);
    for (const std::string &level : {perl_version + "/", std::string(ARCHNAME "/")})
        if (rest.compare(0, level.size(), level) == 0) rest = rest.substr(level.size());
    return rest.find('/') == std::string::npos ? rest : std::string();
}

bool is_library_name(const std::string &leaf) {
    for (size_t at = leaf.find(".so"); at != std::string::npos; at = leaf.find(".so", at + 1))
        if (at + 3 == leaf.size() || leaf[at + 3] == '.') return true;
    return false;
}

// The archive's tree, where a run finds none: a launcher that found the
// file's digest recorded does not write it, and the first run's launcher
// may not have put its own in place yet.
bool ensure_tree(const start_state &w, const std::string &cd, size_t count) {
    return build_tree_once(w.temp + "/inc", [&](const std::string &dir) {
        return extract_tree(w.fd, reinterpret_cast<const unsigned char *>(cd.data()), cd.size(), count, dir,
                            std::string(".") + plat::dlext)
            .empty();
    });
}

// What the archive says: its tree and its shared libraries and programs
// (written where they are missing), and the entry script and the program.
bool find_program(start_state &w, long long end, std::string &name, std::string &path, std::string &content) {
    std::string cd;
    size_t count = 0;
    if (!read_central_directory(w.fd, end, cd, count)) return false;
    std::map<std::string, zip_entry> &first = w.members;
    bool libraries_there = true;
    std::vector<std::string> written;  // shared libraries written now
    bool whole = walk_central_directory(reinterpret_cast<const unsigned char *>(cd.data()), cd.size(), count,
                                        [&](const zip_entry &e) {
                                            first.emplace(e.name, e);
                                            const std::string leaf = shared_library_leaf(e.name);
                                            if (leaf.empty()) return;
                                            w.carries_programs |= !is_library_name(leaf);
                                            const std::string path = w.temp + "/" + leaf;
                                            if (!copy_is_there(path, e.size)) written.push_back(leaf);
                                            libraries_there &= member_copy_at(w, e, path, true, nullptr);
                                        });
    // For later runs (this one loads what it can).
    if (!written.empty()) note_libraries_needing_each_other(w.temp.c_str(), written);
    if (!whole || !libraries_there || !ensure_tree(w, cd, count)) return false;
    auto entry = first.find("script/main.pl");
    if (entry == first.end()) entry = first.find("main.pl");
    std::string entry_path, entry_text;
    if (entry == first.end() || !member_copy(w, entry->second, entry_path, entry_text)) return false;
    if (!program_of_entry(entry_text, name)) return false;
    auto program = first.find(name);
    return program != first.end() && member_copy(w, program->second, path, content);
}

// Whether the copies that the dynamic loader's hook writes for an archive's
// native library are there: the library under its CRC, and each library
// in its directory or below under its own name.
bool library_copies_there(const start_state &w, const zip_entry &library) {
    if (!copy_is_there(w.temp + "/" + crc_hex(library.crc) + "." + plat::dlext, library.size)) return false;
    const std::string dir = library.name.substr(0, library.name.rfind('/') + 1);
    const std::string ext = std::string(".") + plat::dlext;
    for (const auto &member : w.members) {
        const std::string &m = member.first;
        const size_t from = m.compare(0, 1, "/") == 0 ? 1 : 0;
        if (m.compare(from, dir.size(), dir) != 0) continue;
        const std::string leaf = leaf_of(m);
        if (leaf.find(ext) == std::string::npos || m.size() - leaf.size() < from + dir.size()) continue;
        if (!copy_is_there(w.temp + "/" + leaf, member.second.size)) return false;
    }
    return true;
}

// The archive's native libraries whose copies an earlier run wrote, entered
// as the dynamic loader's hook enters them when it writes them (under the
// name the loader asks for, "auto/.../NAME.so"), so that loading one needs
// no archive reader. The member is the one the archive finder would give:
// the first of the directories it looks in.
void enter_archive_libraries(pTHX_ const start_state &w) {
    HV *full_cache = run_table(aTHX_ "libraries");
    const std::string ext = std::string(".") + plat::dlext;
    std::vector<std::string> dirs;
    for (const std::string &dir : archive_dirs) dirs.push_back(dir + "/");
    dirs.push_back("");
    for (const auto &member : w.members) {
        const std::string &name = member.first;
        if (name.size() <= ext.size() || name.compare(name.size() - ext.size(), ext.size(), ext) != 0) continue;
        for (const std::string &dir : dirs) {
            if (name.compare(0, dir.size(), dir) != 0) continue;
            const std::string key = name.substr(dir.size());
            if (key.compare(0, 5, "auto/") != 0 || hv_exists(full_cache, key.data(), I32(key.size()))) continue;
            const zip_entry *library = nullptr;
            for (const std::string &d : dirs) {
                auto found = w.members.find(d + key);
                if (found != w.members.end()) {
                    library = &found->second;
                    break;
                }
            }
            if (!library || !library_copies_there(w, *library)) continue;
            const std::string path = w.temp + "/" + crc_hex(library->crc) + "." + plat::dlext;
            (void)hv_store(full_cache, key.data(), I32(key.size()), newSVpvn(path.data(), path.size()), 0);
        }
    }
}

// Enters the records: modules for the module hook; native libraries for
// the dynamic loader's hook (%MOX::Heavy::FullCache), written when first
// loaded; other native records' copies now, where they are missing.
void enter_records(pTHX_ start_state &w, const std::vector<payload_record> &records) {
    HV *full_cache = run_table(aTHX_ "libraries");
    HV *pending = run_table(aTHX_ "pending_copies");
    const std::string library_ext = std::string(".") + plat::dlext;
    for (const payload_record &r : records) {
        if (!is_native_record(r)) {
            w.by_leaf[leaf_of(r.name)].push_back(r.name);
            w.modules.emplace(r.name, r);
            continue;
        }
        const std::string path = native_copy_path(w, r);
        w.native_copies.emplace(path, r);
        if (is_shared_library_record(r)) {
            write_copy(aTHX_ w, r, path, true);
            continue;
        }
        (void)hv_store(full_cache, r.name.data(), I32(r.name.size()), newSVpvn(path.data(), path.size()), 0);
        (void)hv_store(full_cache, path.data(), I32(path.size()), newSVpvn(r.name.data(), r.name.size()), 0);
        if (extension_of(leaf_of(r.name)) == library_ext && !copy_is_there(path, r.size)) {
            (void)hv_store(pending, path.data(), I32(path.size()), newSVpvn(r.name.data(), r.name.size()), 0);
            w.pending.emplace(r.name, r);
        } else {
            write_copy(aTHX_ w, r, path, true);
        }
    }
    sv_setsv(run_field(aTHX_ "write_copy"),
             sv_2mortal(newRV_inc(reinterpret_cast<SV *>(get_cv("Internals::MOX::WRITE_COPY", 0)))));
}

// Whether the payload's DynaLoader hooks the dynamic loader itself when it
// is loaded; readable is false when its record is damaged (the full
// start-up then says so).
bool dynaloader_hooks_itself(int fd, const std::vector<payload_record> &records, bool &readable) {
    for (const payload_record &r : records) {
        if (r.name != "DynaLoader.pm" || is_native_record(r)) continue;
        std::string content;
        readable = record_content(fd, r, content);
        return readable && content.find("MOX::Heavy::init_dynaloader") != std::string::npos;
    }
    return false;
}

// The directories of modules that the archive's tree holds, in the order
// they are looked in.
std::vector<std::string> tree_dirs(const std::string &tree) {
    std::vector<std::string> dirs;
    for (const std::string &sub : archive_dirs) {
        const std::string dir = tree + "/" + sub;
        if (plat::is_directory(dir.c_str())) dirs.push_back(dir);
    }
    return dirs;
}

// @INC: the records, the archive's tree, the archive; the interpreter's
// own directories only when the payload does not carry the core modules.
void set_module_search(pTHX_ const start_state &w, SV *record_hook, SV *archive_finder) {
    AV *inc = get_av("INC", GV_ADD);
    AV *rest = newAV();
    sv_2mortal(reinterpret_cast<SV *>(rest));
    if (w.modules.find("strict.pm") == w.modules.end())
        for (SSize_t i = 0; i <= av_len(inc); ++i) {
            SV **dir = av_fetch(inc, i, FALSE);
            if (dir) av_push(rest, newSVsv(*dir));
        }
    av_clear(inc);
    av_push(inc, newSVsv(record_hook));
    for (const std::string &dir : tree_dirs(w.temp + "/inc")) av_push(inc, newSVpvn(dir.data(), dir.size()));
    av_push(inc, newSVsv(archive_finder));
    for (SSize_t i = 0; i <= av_len(rest); ++i) av_push(inc, newSVsv(*av_fetch(rest, i, FALSE)));
}

// The module hooks on @INC are objects of a class whose name starts with
// "/" ("/mox-hook=CODE(0x...)"): a program that rewrites @INC's relative
// entries as strings (grep !m{^/}, @INC) leaves them as it leaves perl's own
// absolute directories. Its INC method calls the hook itself.
extern "C" XS(XS_mox_hook_INC) {
    dXSARGS;
    if (items < 1 || !SvROK(ST(0)) || SvTYPE(SvRV(ST(0))) != SVt_PVCV) croak_xs_usage(cv, "hook, file");
    PUSHMARK(MARK);
    PUTBACK;
    const I32 count = call_sv(SvRV(ST(0)), G_LIST);
    XSRETURN(count);
}

void hook_as_object(pTHX_ SV *hook) {
    static const char method[] = "/mox-hook::INC";
    if (!SvROK(hook) || sv_isobject(hook)) return;
    if (!get_cv(method, 0)) newXS(method, XS_mox_hook_INC, __FILE__);
    sv_bless(hook, gv_stashpvs("/mox-hook", GV_ADD));
}

void set_string(pTHX_ const char *field, const std::string &value) {
    sv_setpvn(run_field(aTHX_ field), value.data(), value.size());
}

// A served record's entry in the module cache (%MOX::Heavy::ModuleCache, as
// the bootstrap's records have theirs), and the file's %INC value that
// names it as the module hook names its records: "/loader/ENTRY/FILE".
void enter_served(pTHX_ const std::string &file, const payload_record &record) {
    HV *entry = newHV();
    (void)hv_stores(entry, "name", newSVpvn(record.name.data(), record.name.size()));
    (void)hv_stores(entry, "fullname", newSVpvn(full_name(record).data(), full_name(record).size()));
    if (!record.crc.empty()) (void)hv_stores(entry, "crc", newSVpvn(record.crc.data(), record.crc.size()));
    (void)hv_stores(entry, "len", newSVuv(record.size));
    SV *ref = newRV_noinc(reinterpret_cast<SV *>(entry));
    (void)hv_store(run_table(aTHX_ "module_cache"), record.name.data(), I32(record.name.size()), ref, 0);
    const std::string inc_value = "/loader/" + std::string(SvPV_nolen(ref)) + "/" + file;
    (void)hv_store(get_hv("INC", GV_ADD), file.data(), I32(file.size()), newSVpvn(inc_value.data(), inc_value.size()), 0);
}

}  // namespace

// NATIVE_START(record hook, archive finder): for a run the native start-up
// serves, the program's (name, path of its copy, text, main program text
// or undef where MOX::Program must make it), with $MOX::Program::HandOver
// describing it, the records entered, @INC set and the rest of the
// bootstrap's source dropped; else nothing, and nothing has changed but
// the host's start-up (BOOT).
extern "C" XS(XS_Internals_MOX_NATIVE_START) {
    dXSARGS;
    if (items != 2) croak_xs_usage(cv, "record_hook, archive_finder");
    boot_host(aTHX);
    if (!run_qualifies(aTHX)) XSRETURN_EMPTY;
    hook_as_object(aTHX_ ST(0));
    hook_as_object(aTHX_ ST(1));
    start_state *w = new start_state;
    w->temp = env_get("MOX_TEMP");
    w->progname = packed_program_path(aTHX);
    if (w->progname.find('/') == std::string::npos) w->progname = "./" + w->progname;
    int fd = plat::open_for_read(w->progname.c_str());
    // Kept open for the archive on a high descriptor, so that the program's
    // first open gets 3 as under plain perl.
    w->fd = fd < 0 ? -1 : plat::move_descriptor_above(fd, 64);
    const payload_bounds bounds = w->fd < 0 ? payload_bounds{false, -1, -1} : find_payload(w->fd);
    long long behind = 0;
    std::vector<payload_record> records;
    if (bounds.from >= 0) records = read_records(w->fd, bounds.from, bounds.end, behind);
    char marker[4] = {0, 0, 0, 0};
    std::string name, path, content;
    bool serves = bounds.from >= 0 && plat::read_bytes_at(w->fd, marker, 4, behind) == 4 &&
                  memcmp(marker, "PK\003\004", 4) == 0 && find_program(*w, bounds.end, name, path, content);
    const bool hooks_itself = serves && dynaloader_hooks_itself(w->fd, records, serves);
    if (!serves) {
        if (w->fd >= 0) plat::close_fd(w->fd);
        delete w;
        XSRETURN_EMPTY;
    }
    (void)hv_store(PL_modglobal, state_key, sizeof state_key - 1, newSViv(PTR2IV(w)), 0);
    enter_records(aTHX_ *w, records);
    enter_archive_libraries(aTHX_ *w);
    set_module_search(aTHX_ *w, ST(0), ST(1));
    sv_setiv(run_field(aTHX_ "hooks_itself"), hooks_itself ? 1 : 0);
    if (w->carries_programs) sv_setiv(run_field(aTHX_ "carries_programs"), 1);
    set_string(aTHX_ "progname", w->progname);
    set_string(aTHX_ "private_dir", w->temp);
    sv_setiv(run_field(aTHX_ "archive_fd"), w->fd);
    SV *rest = sv_2mortal(newSVpvs("die $::__ERROR if $::__ERROR;\n__END__\n"));
    hand_over_source(aTHX_ rest, true);
    // The program handed over, as MOX::Program's hand-over describes it.
    HV *program = newHV();
    (void)hv_store(program, "member", 6, newSVpvn(name.data(), name.size()), 0);
    (void)hv_store(program, "name", 4, newSVpvn(name.data(), name.size()), 0);
    (void)hv_store(program, "path", 4, newSVpvn(path.data(), path.size()), 0);
    (void)hv_store(program, "content", 7, newSVpvn(content.data(), content.size()), 0);
    (void)hv_store(program, "switches", 8, newRV_noinc(reinterpret_cast<SV *>(newAV())), 0);
    sv_setsv(run_field(aTHX_ "hand_over"), sv_2mortal(newRV_noinc(reinterpret_cast<SV *>(program))));
    std::string text;
    const bool native_text = native_hand_over_text(aTHX_ program, text);
    SP -= items;
    EXTEND(SP, 4);
    mPUSHp(name.data(), name.size());
    mPUSHp(path.data(), path.size());
    mPUSHp(content.data(), content.size());
    if (native_text) mPUSHp(text.data(), text.size());
    else PUSHs(&PL_sv_undef);
    XSRETURN(4);
}

// HOOK_OBJECTS(hook, ...): the module hooks as the objects that @INC holds.
extern "C" XS(XS_Internals_MOX_HOOK_OBJECTS) {
    dXSARGS;
    for (I32 i = 0; i < items; ++i) hook_as_object(aTHX_ ST(i));
    XSRETURN_EMPTY;
}

namespace {

// The record that serves a required file among those not yet served
// (unserved; same_leaf: the names with the file's last component): its
// own, else, for a name that no directory of @INC holds exactly
// ("Config.pm" must not be answered by "Encode/Config.pm"), the least of
// those ending in it; empty for none.
std::string record_serving(pTHX_ const std::string &file, const std::function<bool(const std::string &)> &unserved,
                           const std::vector<std::string> &same_leaf) {
    if (unserved(file)) return file;
    std::string match;
    for (const std::string &name : same_leaf)
        if (unserved(name) && name.size() >= file.size() &&
            name.compare(name.size() - file.size(), file.size(), file) == 0 && (match.empty() || name < match))
            match = name;
    if (match.empty()) return match;
    AV *inc = get_av("INC", GV_ADD);
    for (SSize_t i = 0; i <= av_len(inc); ++i) {
        SV **dir = av_fetch(inc, i, FALSE);
        if (!dir || SvROK(*dir)) continue;
        const std::string candidate = std::string(SvPV_nolen(*dir)) + "/" + file;
        if (plat::is_regular_file(candidate.c_str())) return std::string();
    }
    return match;
}

}  // namespace

// ARCHIVE_DIRS(tree): the directories of modules that the archive's tree
// holds, in the order they are looked in (MOX::_tree_dirs).
extern "C" XS(XS_Internals_MOX_ARCHIVE_DIRS) {
    dXSARGS;
    if (items != 1) croak_xs_usage(cv, "tree");
    const std::vector<std::string> dirs = tree_dirs(SvPV_nolen(ST(0)));
    SP -= items;
    EXTEND(SP, static_cast<SSize_t>(dirs.size()));
    for (const std::string &dir : dirs) PUSHs(sv_2mortal(newSVpvn(dir.data(), dir.size())));
    XSRETURN(I32(dirs.size()));
}

// RECORD_FOR(file, \%unserved, \@same_leaf): the name of the record that
// serves a required file (record_serving), or undef; the full start's
// module hook asks it, as MOX::Payload::record_serving answers without a
// host.
extern "C" XS(XS_Internals_MOX_RECORD_FOR) {
    dXSARGS;
    if (items != 3 || !SvROK(ST(1)) || SvTYPE(SvRV(ST(1))) != SVt_PVHV || !SvROK(ST(2)) ||
        SvTYPE(SvRV(ST(2))) != SVt_PVAV)
        croak_xs_usage(cv, "file, \\%unserved, \\@same_leaf");
    HV *unserved = reinterpret_cast<HV *>(SvRV(ST(1)));
    AV *names = reinterpret_cast<AV *>(SvRV(ST(2)));
    std::vector<std::string> same_leaf;
    for (SSize_t i = 0; i <= av_len(names); ++i) {
        SV **name = av_fetch(names, i, FALSE);
        if (name && SvOK(*name)) same_leaf.emplace_back(SvPV_nolen(*name));
    }
    const std::string name = record_serving(
        aTHX_ SvPV_nolen(ST(0)),
        [&](const std::string &n) { return hv_exists(unserved, n.data(), I32(n.size())) != 0; }, same_leaf);
    if (name.empty()) XSRETURN_UNDEF;
    ST(0) = sv_2mortal(newSVpvn(name.data(), name.size()));
    XSRETURN(1);
}

// RECORD_COPY(file): the module hook's answer for a required file: the path
// of its record's copy (written where it is missing), its text for the
// modules that write copies, or undef when no record serves it
// (record_serving). A record serves one require.
extern "C" XS(XS_Internals_MOX_RECORD_COPY) {
    dXSARGS;
    if (items != 1) croak_xs_usage(cv, "file");
    start_state &w = state_of(aTHX);
    const std::string file = SvPV_nolen(ST(0));
    const std::string name = record_serving(
        aTHX_ file, [&](const std::string &n) { return w.modules.count(n) != 0; }, w.by_leaf[leaf_of(file)]);
    if (name.empty()) XSRETURN_UNDEF;
    auto entry = w.modules.find(name);
    const payload_record record = entry->second;
    w.modules.erase(entry);
    enter_served(aTHX_ file, record);
    // Writing a copy needs these: they are compiled from memory.
    if (file.compare(0, 9, "MOX/Boot/") == 0 || file == "MOX/NewFile.pm") {
        std::string content;
        if (!record_content(w.fd, record, content)) refuse_damaged(aTHX_ w, record);
        ST(0) = sv_2mortal(newRV_noinc(newSVpvn(content.data(), content.size())));
        XSRETURN(1);
    }
    const std::string path = w.temp + "/" + record.crc + ".pm";
    write_copy(aTHX_ w, record, path, false);
    ST(0) = sv_2mortal(newSVpvn(path.data(), path.size()));
    XSRETURN(1);
}

namespace {

// The copy written again where it is there with other content than the
// CRC's; true when it was.
bool mended(const std::string &path, unsigned long size, const std::string &crc,
            const std::function<bool(std::string &)> &content_of) {
    std::string content;
    if (!copy_is_there(path, size) || copy_holds(path, size, crc) || !content_of(content)) return false;
    return write_new_file(path.c_str(), copy_mode(true), content) == new_file_result::written;
}

// The copies an archive's member has in the private directory: a shared
// library's or program's under its name; a native library's under its CRC
// and its own name (as the dynamic loader's hook writes them).
std::vector<std::string> member_copies(const start_state &w, const zip_entry &e) {
    const std::string leaf = shared_library_leaf(e.name);
    if (!leaf.empty()) return {w.temp + "/" + leaf};
    const std::string ext = std::string(".") + plat::dlext;
    if (extension_of(leaf_of(e.name)) != ext) return {};
    return {w.temp + "/" + crc_hex(e.crc) + ext, w.temp + "/" + leaf_of(e.name)};
}

// Where the bootstrap served the run: the record's copy it wrote
// (%MOX::Heavy::RecordCopies), checked and, where damaged, removed and
// written again as its first load writes it ($MOX::Heavy::WriteCopy).
bool mend_bootstrap_copy(pTHX_ const std::string &failed) {
    SV **entry = hv_fetch(run_table(aTHX_ "record_copies"), failed.data(), I32(failed.size()), FALSE);
    SV *write = run_field(aTHX_ "write_copy");
    if (!entry || !SvROK(*entry) || SvTYPE(SvRV(*entry)) != SVt_PVHV || !SvOK(write)) return false;
    HV *record = reinterpret_cast<HV *>(SvRV(*entry));
    SV **crc = hv_fetchs(record, "crc", FALSE);
    SV **size = hv_fetchs(record, "len", FALSE);
    if (!crc || !SvOK(*crc) || !size || copy_holds(failed, (unsigned long)SvUV(*size), SvPV_nolen(*crc))) return false;
    plat::remove_file(failed.c_str());
    dSP;
    PUSHMARK(SP);
    XPUSHs(*entry);
    PUTBACK;
    call_sv(write, G_DISCARD);
    return copy_is_there(failed, (unsigned long)SvUV(*size));
}

}  // namespace

bool mend_library_copies(pTHX_ const std::string &failed) {
    SV **slot = hv_fetch(PL_modglobal, state_key, sizeof state_key - 1, FALSE);
    if (!slot) return mend_bootstrap_copy(aTHX_ failed);
    const start_state &w = *INT2PTR(start_state *, SvIV(*slot));
    bool any = false;
    for (const auto &copy : w.native_copies) {
        const payload_record &r = copy.second;
        if (r.crc.empty() || (copy.first != failed && !is_shared_library_record(r))) continue;
        any |= mended(copy.first, r.size, r.crc, [&](std::string &content) { return record_content(w.fd, r, content); });
    }
    for (const auto &member : w.members) {
        const zip_entry &e = member.second;
        const bool shared = !shared_library_leaf(e.name).empty();
        for (const std::string &path : member_copies(w, e))
            if (shared || path == failed)
                any |= mended(path, e.size, crc_hex(e.crc), [&](std::string &content) { return read_member(w.fd, e, content); });
    }
    return any;
}

// MEND_COPIES(path): mend_library_copies after the library copy at path
// failed to load.
extern "C" XS(XS_Internals_MOX_MEND_COPIES) {
    dXSARGS;
    if (items != 1) croak_xs_usage(cv, "path");
    ST(0) = boolSV(mend_library_copies(aTHX_ SvPV_nolen(ST(0))));
    XSRETURN(1);
}

// WRITE_COPY(name): writes the native library record's copy when it is
// first loaded (%MOX::Heavy::PendingCopy).
extern "C" XS(XS_Internals_MOX_WRITE_COPY) {
    dXSARGS;
    if (items != 1) croak_xs_usage(cv, "name");
    start_state &w = state_of(aTHX);
    auto entry = w.pending.find(SvPV_nolen(ST(0)));
    if (entry != w.pending.end()) {
        const payload_record record = entry->second;
        w.pending.erase(entry);
        write_copy(aTHX_ w, record, native_copy_path(w, record), true);
    }
    XSRETURN_EMPTY;
}
