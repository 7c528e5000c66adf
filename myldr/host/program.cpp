// The handed-over program's start where a host runs: what runs before it
// is compiled and as it starts (the program's environment, $^X, its script
// handle, Pod::Usage, the error variables; MOX::Program calls these too),
// and, in the native start-up, its main program text. A program whose "#!"
// line carries switches or whose text has a data line gets its text and
// DATA handle from the runtime's Perl (MOX::Program), which knows those.
#include "host.h"

#include <XSUB.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "new_file.h"
#include "platform.h"

namespace {

// The first line carries a switch: "#!...perl<non-blanks><blanks>-".
bool has_switches(const std::string &code) {
    if (code.compare(0, 2, "#!") != 0) return false;
    const std::string line = code.substr(0, code.find('\n'));
    for (size_t at = line.find("perl"); at != std::string::npos; at = line.find("perl", at + 1)) {
        size_t end = at + 4;
        while (end < line.size() && !isspace((unsigned char)line[end])) ++end;
        size_t dash = end;
        while (dash < line.size() && (line[dash] == ' ' || line[dash] == '\t')) ++dash;
        if (dash > end && dash < line.size() && line[dash] == '-') return true;
    }
    return false;
}

// A line that is "__END__" or "__DATA__" (trailing blanks allowed).
bool has_data_line(const std::string &code) {
    for (size_t at = 0; at < code.size();) {
        size_t end = code.find('\n', at);
        if (end == std::string::npos) end = code.size();
        for (const char *token : {"__END__", "__DATA__"}) {
            const size_t n = strlen(token);
            if (code.compare(at, n, token) != 0) continue;
            size_t k = at + n;
            while (k < end && (code[k] == ' ' || code[k] == '\t' || code[k] == '\r')) ++k;
            if (k == end) return true;
        }
        at = end + 1;
    }
    return false;
}

HV *hand_over_of(pTHX) {
    SV *program = run_field(aTHX_ "hand_over");
    if (!SvROK(program) || SvTYPE(SvRV(program)) != SVt_PVHV) croak("no program was handed over");
    return reinterpret_cast<HV *>(SvRV(program));
}

const char *hand_over_field(pTHX_ const char *name) {
    SV **value = hv_fetch(hand_over_of(aTHX), name, I32(strlen(name)), FALSE);
    return value && SvOK(*value) ? SvPV_nolen(*value) : nullptr;
}

void set_env_entry(pTHX_ const std::string &name, const std::string &value) {
    SV **slot = hv_fetch(GvHVn(PL_envgv), name.data(), I32(name.size()), TRUE);
    if (!slot) return;
    sv_setpvn(*slot, value.data(), value.size());
    SvSETMAGIC(*slot);
}

const char *env_entry(pTHX_ const char *name) {
    SV **slot = hv_fetch(GvHVn(PL_envgv), name, I32(strlen(name)), FALSE);
    return slot && SvOK(*slot) ? SvPV_nolen(*slot) : nullptr;
}

// The stages' own variables, which the program and its children do not see.
bool is_protocol_variable(const std::string &name) {
    if (name.compare(0, 4, "MOX_") != 0) return false;
    const std::string rest = name.substr(4);
    for (const char *fixed :
         {"INITIALIZED", "SPAWNED", "TEMP", "CLEAN", "DEBUG", "CACHE", "PROGNAME", "ARGC", "0", "RELEASE_FD", "AS_PERL"})
        if (rest == fixed) return true;
    auto all_of = [&](size_t from, bool (*ok)(char)) {
        if (from >= rest.size()) return false;
        for (size_t i = from; i < rest.size(); ++i)
            if (!ok(rest[i])) return false;
        return true;
    };
    if (rest.compare(0, 5, "ARGV_") == 0) return all_of(5, [](char c) { return isdigit((unsigned char)c) != 0; });
    if (rest.compare(0, 6, "SAVED_") == 0)
        return all_of(6, [](char c) { return isalnum((unsigned char)c) != 0 || c == '_'; });
    return false;
}

// The stages' variables move to %MOX::Program::Protocol (MOX::Program::protocol reads them
// there), and the private directory leaves the library search paths
// unless the program carries programs that need the libraries beside them.
void keep_protocol_variables(pTHX_ const char *temp) {
    SV *kept = run_field(aTHX_ "protocol_kept");
    if (SvTRUE(kept)) return;
    sv_setiv(kept, 1);
    HV *env = GvHVn(PL_envgv);
    HV *protocol = run_table(aTHX_ "protocol");
    std::vector<std::string> names;
    hv_iterinit(env);
    while (HE *entry = hv_iternext(env)) {
        I32 len;
        const char *key = hv_iterkey(entry, &len);
        if (is_protocol_variable(std::string(key, size_t(len)))) names.emplace_back(key, size_t(len));
    }
    for (const std::string &name : names) {
        SV *value = hv_delete(env, name.data(), I32(name.size()), 0);
        (void)hv_store(protocol, name.data(), I32(name.size()), value ? newSVsv(value) : newSV(0), 0);
    }
    // A caller without PATH: children are looked for where perl's would be,
    // in the system's default directories, after the private directory.
    const char *path = env_entry(aTHX_ "PATH");
    if (temp && path && strcmp(path, temp) == 0) {
        const std::string search = plat::default_search_path();
        if (!search.empty()) set_env_entry(aTHX_ "PATH", temp + std::string(1, plat::list_sep) + search);
    }
    if (!temp || SvTRUE(run_field(aTHX_ "carries_programs"))) return;
    const std::string prefix = temp + std::string(1, plat::list_sep);
    for (const char *name : {"LD_LIBRARY_PATH", "DYLD_LIBRARY_PATH", "LIBPATH", "LIBRARY_PATH"}) {
        const char *value = env_entry(aTHX_ name);
        if (!value) continue;
        if (strcmp(temp, value) == 0) (void)hv_delete(env, name, I32(strlen(name)), G_DISCARD);
        else if (strncmp(value, prefix.c_str(), prefix.size()) == 0) set_env_entry(aTHX_ name, value + prefix.size());
    }
}

// $^X names "bin/perl" in the private directory, a link to the packed
// file (which then runs perl's command line with the program's modules);
// its directory ends PATH, so that a child started as "perl" finds it.
void offer_interpreter(pTHX_ const char *temp, const std::string &progname) {
    if (!temp || !plat::is_absolute(progname.c_str())) return;
    const std::string bin = std::string(temp) + "/bin", perl = bin + "/perl";
    std::string target;
    if (!plat::read_link(perl.c_str(), target) || target != progname) {  // missing, or the file has moved
        plat::make_dir(bin.c_str(), 0700);
        if (!write_new_link(progname.c_str(), perl.c_str())) return;
    }
    SV *interpreter = get_sv("\030", GV_ADD);
    sv_setpvn(interpreter, perl.data(), perl.size());
    SvSETMAGIC(interpreter);
    const char *path = env_entry(aTHX_ "PATH");
    set_env_entry(aTHX_ "PATH", path && *path ? std::string(path) + plat::list_sep + bin : bin);
}

// The interpreter's handle on the bootstrap's script (the null device, as
// the program's text came through a filter) would be the program's DATA
// handle, and it holds a descriptor that plain perl leaves free.
void close_script_handle(pTHX_ const char *package) {
    const std::string name = std::string(package ? package : "main") + "::DATA";
    GV *gv = gv_fetchpvn_flags(name.data(), name.size(), 0, SVt_PVIO);
    IO *io = gv ? GvIO(gv) : nullptr;
    if (!io || !IoIFP(io) || PerlIO_fileno(IoIFP(io)) < 0) return;
    Stat_t st;
    if (PerlLIO_fstat(PerlIO_fileno(IoIFP(io)), &st) == 0 && S_ISCHR(st.st_mode)) do_close(gv, FALSE);
}

// The error variables as plain perl leaves them when a program starts.
void clear_errors(pTHX_ bool with_eval_error) {
    SV *status = get_sv("?", GV_ADD);
    sv_setiv(status, 0);
    SvSETMAGIC(status);
    SV *error = get_sv("!", GV_ADD);
    sv_setiv(error, 0);
    SvSETMAGIC(error);
    if (with_eval_error) sv_setpvs(ERRSV, "");
}

// The interpreter's messages about the whole program ("Execution of ...
// aborted") name the program's file, not the bootstrap's "-e".
void name_program_file(pTHX) {
    const char *file = hand_over_field(aTHX_ "file");
    if (!file) return;
    Safefree(PL_origfilename);
    PL_origfilename = savepv(file);
}

// A field of the program handed over, as a string; nullptr where undefined.
const char *program_field(pTHX_ HV *program, const char *name, STRLEN &len) {
    SV **value = hv_fetch(program, name, I32(strlen(name)), FALSE);
    return value && SvOK(*value) ? SvPV(*value, len) : nullptr;
}

}  // namespace

bool native_hand_over_text(pTHX_ HV *program, std::string &text) {
    STRLEN name_len = 0, content_len = 0, prelude_len = 0;
    const char *name_chars = program_field(aTHX_ program, "name", name_len);
    const char *content_chars = program_field(aTHX_ program, "content", content_len);
    SV **switches = hv_fetchs(program, "switches", FALSE);
    // Switches on the "#!" line and a prelude are MOX::Program's to write.
    if (!name_chars || !content_chars || !switches || !SvROK(*switches) || SvTYPE(SvRV(*switches)) != SVt_PVAV ||
        av_count(reinterpret_cast<AV *>(SvRV(*switches))) || (program_field(aTHX_ program, "prelude", prelude_len) && prelude_len))
        return false;
    const std::string name(name_chars, name_len), content(content_chars, content_len);
    // A UTF-8 byte-order mark is skipped, as perl skips it; UTF-16 text is
    // MOX::Program's to convert.
    if (content.compare(0, 2, "\xFE\xFF") == 0 || content.compare(0, 2, "\xFF\xFE") == 0) return false;
    const std::string code = content.substr(content.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0);
    if (has_switches(code) || has_data_line(code)) return false;
    // The program's file: a member's copy in the archive's tree, where the
    // tree holds it; else its name.
    const char *temp = run_string(aTHX_ "private_dir");
    SV **member = hv_fetchs(program, "member", FALSE);
    const std::string copy = temp && member && SvOK(*member) ? temp + std::string("/inc/") + name : std::string();
    const std::string file = !copy.empty() && plat::is_regular_file(copy.c_str()) ? copy : name;
    // A name that a quoted line directive cannot hold: MOX::Program's
    // line_directive writes it.
    if (file.find_first_of("\"\n") != std::string::npos) return false;
    (void)hv_stores(program, "file", newSVpvn(file.data(), file.size()));
    const size_t first_line_end = code.compare(0, 2, "#!") == 0 ? code.find('\n') : 0;
    text = "package main; BEGIN { Internals::MOX::PROGRAM_COMPILES() } Internals::MOX::PROGRAM_STARTS();\n"
           "#line 1 \"" + file + "\"\n" +
           (first_line_end == std::string::npos ? std::string() : code.substr(first_line_end));
    return true;
}

// HAND_OVER_TEXT(program): the main program text of the program handed
// over (MOX::Program's hand-over), or undef where MOX::Program writes it.
extern "C" XS(XS_Internals_MOX_HAND_OVER_TEXT) {
    dXSARGS;
    if (items != 1 || !SvROK(ST(0)) || SvTYPE(SvRV(ST(0))) != SVt_PVHV) croak_xs_usage(cv, "program");
    std::string text;
    ST(0) = native_hand_over_text(aTHX_ reinterpret_cast<HV *>(SvRV(ST(0))), text)
                ? sv_2mortal(newSVpvn(text.data(), text.size()))
                : &PL_sv_undef;
    XSRETURN(1);
}

// PROGRAM_COMPILES(): before the program is compiled (its BEGIN blocks):
// its environment, the standard descriptors the caller closed closed again,
// and no error of the start-up left.
extern "C" XS(XS_Internals_MOX_PROGRAM_COMPILES) {
    dXSARGS;
    if (items != 0) croak_xs_usage(cv, "");
    const char *dir = run_string(aTHX_ "private_dir");
    const char *progname = run_string(aTHX_ "progname");
    keep_protocol_variables(aTHX_ dir);
    offer_interpreter(aTHX_ dir, progname ? progname : "");
    (void)hv_delete(GvHVn(PL_incgv), "main", 4, G_DISCARD);
    release_standard_descriptors(aTHX);
    name_program_file(aTHX);
    clear_errors(aTHX_ false);
    XSRETURN_EMPTY;
}

// PROGRAM_STARTS(): the program's first statement: the script handle
// closed, its documentation for Pod::Usage (loaded now or later), and the
// error variables clear.
extern "C" XS(XS_Internals_MOX_PROGRAM_STARTS) {
    dXSARGS;
    if (items != 0) croak_xs_usage(cv, "");
    close_script_handle(aTHX_ hand_over_field(aTHX_ "data_package"));
    CV *usage = get_cv("Pod::Usage::pod2usage", 0);
    if (usage && (CvROOT(usage) || CvXSUB(usage))) {
        require_pv("MOX/Usage.pm");
        if (SvTRUE(ERRSV)) croak_sv(ERRSV);
        call_pv("MOX::Usage::find_documentation_in_program", G_DISCARD | G_NOARGS);
    } else {
        sv_setiv(run_field(aTHX_ "usage_on_load"), 1);
    }
    clear_errors(aTHX_ true);
    XSRETURN_EMPTY;
}

// SCRIPT_NAME(name): $0 naming the script that the packed file runs as its
// own interpreter, set as perl sets it at start: without its magic, so that
// the process keeps its name and command line as run ("perl script").
extern "C" XS(XS_Internals_MOX_SCRIPT_NAME) {
    dXSARGS;
    if (items != 1) croak_xs_usage(cv, "name");
    sv_setsv(get_sv("0", GV_ADD), ST(0));
    XSRETURN_EMPTY;
}

// Where the handed-over program's text ends: its package and hints, as the
// interpreter's reader would see them at a data line there. Where the
// program has a data line, the DATA handle its token makes (main's for
// "__END__", else the current package's, even when the package's name now
// names another) is made and counts as used, as the token makes it.
void program_text_ends(pTHX) {
    SV **slot = hv_fetchs(run_object(aTHX), "hand_over", FALSE);
    SV *handed = slot ? *slot : nullptr;
    if (!handed || !SvROK(handed) || SvTYPE(SvRV(handed)) != SVt_PVHV) return;
    HV *program = hand_over_of(aTHX);
    HV *stash = PL_curstash ? PL_curstash : PL_defstash;
    const char *package = HvNAME(stash);
    (void)hv_store(program, "data_package", 12, newSVpv(package ? package : "main", 0), 0);
    (void)hv_store(program, "hints", 5, newSVuv(PL_hints), 0);
    if (!hand_over_field(aTHX_ "data_at")) return;
    const char *data_main = hand_over_field(aTHX_ "data_main");
    if (data_main && *data_main) stash = PL_defstash;
    GV *gv = reinterpret_cast<GV *>(*hv_fetchs(stash, "DATA", TRUE));
    if (!isGV(gv)) gv_init_pvn(gv, stash, "DATA", 4, 0);
    GvMULTI_on(gv);
    (void)hv_store(program, "data_glob", 9, newRV_inc(reinterpret_cast<SV *>(gv)), 0);
}
