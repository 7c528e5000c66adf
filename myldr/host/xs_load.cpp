// The payload's and the archives' native libraries loaded by the host: the
// payload's XSLoader asks here first. A library that the dynamic loader's
// hook has entered (%MOX::Heavy::FullCache) is loaded with DynaLoader's own
// steps, as MOX::Heavy loads it, without compiling MOX::Heavy; XSLoader
// sends anything else to MOX::Heavy's xs_load. In the launcher's process,
// DynaLoader's loads are shown the private directory's libraries.
#include "host.h"

#include <XSUB.h>

#include <string>
#include <vector>

#include "platform.h"

extern "C" void boot_DynaLoader(pTHX_ CV *cv);

namespace {

XSUBADDR_t dl_load_file_itself;

// DynaLoader's dl_load_file(file, flags) in the launcher's process, where
// the dynamic loader does not search the private directory: what the
// library needs from there is loaded first, and a bare name the directory
// holds is loaded from it, as a library search path starting with the
// directory would have it. The arguments stay on the stack for the real one.
extern "C" XS(XS_DynaLoader_dl_load_file_privately) {
    const I32 ax = TOPMARK + 1;
    const I32 items = I32(PL_stack_sp - PL_stack_base) - TOPMARK;
    if (const char *dir = private_library_dir(aTHX); dir && items >= 1) {
        std::string file = SvPV_nolen(ST(0));
        const std::string held = std::string(dir) + "/" + file;
        if (file.find('/') == std::string::npos && plat::regular_file_size(held.c_str()) >= 0) {
            ST(0) = sv_2mortal(newSVpvn(held.data(), held.size()));
            file = held;
        }
        plat::load_needed_libraries_from(dir, file.c_str());
    }
    dl_load_file_itself(aTHX_ cv);
}

// Calls a routine with the arguments in scalar context: its result (a new
// reference), or nullptr when it returned undef.
SV *call_for_scalar(pTHX_ SV *routine, const std::vector<SV *> &args) {
    dSP;
    ENTER;
    SAVETMPS;
    PUSHMARK(SP);
    for (SV *arg : args) XPUSHs(arg);
    PUTBACK;
    call_sv(routine, G_SCALAR);
    SPAGAIN;
    SV *result = POPs;
    SV *kept = SvOK(result) ? newSVsv(result) : nullptr;
    PUTBACK;
    FREETMPS;
    LEAVE;
    return kept;
}

SV *call_for_scalar(pTHX_ const char *name, const std::vector<SV *> &args) {
    return call_for_scalar(aTHX_ sv_2mortal(newSVpv(name, 0)), args);
}

void push_onto(pTHX_ const char *array, SV *value) { av_push(get_av(array, GV_ADD), newSVsv(value)); }

// The library's copy as the hook entered it under the name the loader asks
// for ("auto/Foo/Bar/Bar.so"); nullptr when the hook has none.
SV *cached_library(pTHX_ const std::string &module) {
    if (get_cv("DynaLoader::mod2fname", 0)) return nullptr;  // names the platform changes
    std::string key = "auto/", part;
    for (size_t at = 0; at <= module.size();) {
        size_t end = module.find("::", at);
        if (end == std::string::npos) end = module.size();
        part = module.substr(at, end - at);
        key += part + "/";
        at = end + 2;
    }
    key += part + "." + plat::dlext;
    SV **path = hv_fetch(run_table(aTHX_ "libraries"), key.data(), I32(key.size()), FALSE);
    return path && SvOK(*path) ? *path : nullptr;
}

// A copy left for the library's first load is written now.
void write_pending_copy(pTHX_ SV *path) {
    SV *entry = hv_delete(run_table(aTHX_ "pending_copies"), SvPV_nolen(path), I32(SvCUR(path)), 0);
    if (!entry) return;
    dSP;
    PUSHMARK(SP);
    XPUSHs(entry);
    PUTBACK;
    call_sv(run_field(aTHX_ "write_copy"), G_DISCARD);
}

// Loads the library copy and installs the module's bootstrap routine, as
// DynaLoader does: its result.
SV *install_bootstrap(pTHX_ const std::string &module, SV *file) {
    std::string boot = "boot_" + module;
    for (char &c : boot)
        if (!isALNUM(c)) c = '_';
    SV *boot_name = sv_2mortal(newSVpvn(boot.data(), boot.size()));
    AV *required = get_av("DynaLoader::dl_require_symbols", GV_ADD);
    av_clear(required);
    av_push(required, newSVsv(boot_name));
    SV *module_sv = sv_2mortal(newSVpvn(module.data(), module.size()));
    SV *flags = sv_2mortal(newSViv(0));
    SV *can = call_for_scalar(aTHX_ "UNIVERSAL::can", {module_sv, sv_2mortal(newSVpvs("dl_load_flags"))});
    if (can && SvTRUE(can)) {
        // The method found (perhaps DynaLoader's), called as a method: a call
        // by name would reach the module's AUTOLOAD before it is booted.
        SV *given = call_for_scalar(aTHX_ can, {module_sv});
        if (given) sv_setsv(flags, sv_2mortal(given));
    }
    if (can) SvREFCNT_dec(can);
    SV *libref = call_for_scalar(aTHX_ "DynaLoader::dl_load_file", {file, flags});
    // A copy that fails to load may be a damaged one: mended, tried again.
    if ((!libref || !SvTRUE(libref)) && mend_library_copies(aTHX_ SvPV_nolen(file))) {
        if (libref) SvREFCNT_dec(libref);
        libref = call_for_scalar(aTHX_ "DynaLoader::dl_load_file", {file, flags});
    }
    if (!libref || !SvTRUE(libref)) {
        SV *error = call_for_scalar(aTHX_ "DynaLoader::dl_error", {});
        croak("Can't load '%s' for module %s: %s\n", SvPV_nolen(file), module.c_str(), error ? SvPV_nolen(error) : "");
    }
    sv_2mortal(libref);
    push_onto(aTHX_ "DynaLoader::dl_librefs", libref);
    SV *symbol = call_for_scalar(aTHX_ "DynaLoader::dl_find_symbol", {libref, boot_name});
    if (!symbol || !SvTRUE(symbol)) croak("Can't find '%s' symbol in %s\n", boot.c_str(), SvPV_nolen(file));
    sv_2mortal(symbol);
    push_onto(aTHX_ "DynaLoader::dl_modules", module_sv);
    SV *routine = sv_2mortal(newSVpvn((module + "::bootstrap").data(), module.size() + 11));
    SV *xs = call_for_scalar(aTHX_ "DynaLoader::dl_install_xsub", {routine, symbol, file});
    if (!xs) croak("Can't install %s::bootstrap from %s\n", module.c_str(), SvPV_nolen(file));
    push_onto(aTHX_ "DynaLoader::dl_shared_objects", file);
    return sv_2mortal(xs);
}

}  // namespace

// DynaLoader's start-up: its routines, dl_load_file shown the private
// directory where the host runs in the launcher's process.
void boot_DynaLoader_in_host(pTHX_ CV *cv) {
    boot_DynaLoader(aTHX_ cv);
    CV *load = private_library_dir(aTHX) ? get_cv("DynaLoader::dl_load_file", 0) : nullptr;
    if (!load || !CvISXSUB(load) || CvXSUB(load) == XS_DynaLoader_dl_load_file_privately) return;
    dl_load_file_itself = CvXSUB(load);
    CvXSUB(load) = XS_DynaLoader_dl_load_file_privately;
}

// CACHED_LIBRARY(module): the copy of the module's library that the
// dynamic loader's hook entered, or undef.
extern "C" XS(XS_Internals_MOX_CACHED_LIBRARY) {
    dXSARGS;
    if (items != 1) croak_xs_usage(cv, "module");
    SV *file = cached_library(aTHX_ SvPV_nolen(ST(0)));
    ST(0) = file ? sv_2mortal(newSVsv(file)) : &PL_sv_undef;
    XSRETURN(1);
}

// XS_LOAD(module, ...): XSLoader::load for a library CACHED_LIBRARY has:
// the module's bootstrap routine called with the arguments, in the caller's
// context.
extern "C" XS(XS_Internals_MOX_XS_LOAD) {
    dXSARGS;
    if (items < 1) croak_xs_usage(cv, "module, ...");
    std::vector<SV *> args;
    for (I32 i = 0; i < items; ++i) args.push_back(sv_2mortal(newSVsv(ST(i))));
    const std::string module = SvPV_nolen(args[0]);
    SV *file = cached_library(aTHX_ module);
    if (!file) croak("No library of %s was entered\n", module.c_str());
    SV *path = sv_2mortal(newSVsv(file));
    write_pending_copy(aTHX_ path);
    SV *routine = install_bootstrap(aTHX_ module, path);
    const U8 context = GIMME_V;
    SP -= items;
    PUSHMARK(SP);
    EXTEND(SP, static_cast<SSize_t>(args.size()));
    for (SV *arg : args) PUSHs(arg);
    PUTBACK;
    const I32 count = call_sv(routine, context == G_VOID ? G_DISCARD : context);
    XSRETURN(count);
}
