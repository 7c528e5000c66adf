// The build's and the machine's facts for start-up: the interpreter's
// build facts (Config.pm costs a module load), the private directory's
// safety check and the packed file's path: the native rules.
#include "host.h"

#include <XSUB.h>

#include <cstring>

#include "env_store.h"
#include "paths.h"
#include "platform.h"

// UNSAFE_DIR(path): why the directory may not be used as a private or
// per-user directory (plat::unsafe_dir_reason), or undef.
extern "C" XS(XS_Internals_MOX_UNSAFE_DIR) {
    dXSARGS;
    if (items != 1) croak_xs_usage(cv, "path");
    const char *reason = plat::unsafe_dir_reason(SvPV_nolen(ST(0)));
    ST(0) = reason ? sv_2mortal(newSVpv(reason, 0)) : &PL_sv_undef;
    XSRETURN(1);
}

// SETTING(value, name): 1 when the setting's value is on, 0 when off;
// dies naming the variable when the value is unknown (setting_of).
extern "C" XS(XS_Internals_MOX_SETTING) {
    dXSARGS;
    if (items != 2) croak_xs_usage(cv, "value, name");
    const char *value = SvOK(ST(0)) ? SvPV_nolen(ST(0)) : nullptr;
    const setting decoded = setting_of(value);
    if (decoded == setting::unknown) croak("%s\n", unknown_setting(SvPV_nolen(ST(1)), value).c_str());
    ST(0) = decoded == setting::on ? &PL_sv_yes : &PL_sv_no;
    XSRETURN(1);
}

// CONFIG(): the facts of the interpreter the host was built with that
// start-up needs, and the machine's default program search, as name =>
// value pairs (Config.pm costs a module load).
extern "C" XS(XS_Internals_MOX_CONFIG) {
    dXSARGS;
    PERL_UNUSED_VAR(items);
    const std::string search = plat::default_search_path();
    const char path_sep[] = {plat::list_sep, '\0'};
    const char *facts[] = {"archname", ARCHNAME, "version", interpreter_version, "dlext", plat::dlext, "exe_ext", plat::exe_ext,
                           "path_sep", path_sep, "default_search_path", search.c_str()};
    const int n = sizeof facts / sizeof *facts;
    SP -= items;
    EXTEND(SP, n);
    for (const char *fact : facts) mPUSHp(fact, strlen(fact));
    XSRETURN(n);
}

// The packed file to read (packed_file_path), named by MOX_PROGNAME when
// it is given, else by $0; PROGRAM_PATH() in Perl.
std::string packed_program_path(pTHX) {
    const char *published = env_get("MOX_PROGNAME");
    const char *named = env_given(published) ? published : SvPV_nolen(get_sv("0", GV_ADD));
    const char *dir = env_get("MOX_TEMP");
    char *list = copy_of_env("PATH");
    char *path = packed_file_path(named, env_given(published), env_given(dir) ? dir : nullptr, list);
    std::string answer(path);
    free(path);
    free(list);
    return answer;
}

extern "C" XS(XS_Internals_MOX_PROGRAM_PATH) {
    dXSARGS;
    if (items != 0) croak_xs_usage(cv, "");
    const std::string path = packed_program_path(aTHX);
    ST(0) = sv_2mortal(newSVpvn(path.data(), path.size()));
    XSRETURN(1);
}
