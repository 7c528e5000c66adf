// The run object: the state of this start (its mode, the packed file, the
// private directory, the archive's descriptor, the program handed over, the
// dynamic loader's tables, the protocol variables kept), one hash that the
// host makes before any Perl code runs and both start-ups fill. The
// runtime's names for these parts are bound to its fields, so that each
// lives once; without a host they are plain package variables.
#include "host.h"

#include <XSUB.h>

namespace {

const char run_key[] = "MOX::run";

struct binding {
    const char *field, *name;
};

const binding scalars[] = {
    {"progname", "__mox_pl::progname"},
    {"progname", "MOX::progname"},
    {"private_dir", "__mox_pl::mox_temp"},
    {"private_dir", "MOX::mox_temp"},
    {"archive_fd", "MOX::NativeStartFd"},
    {"hand_over", "MOX::HandOver"},
    {"carries_programs", "MOX::CarriesPrograms"},
    {"protocol_kept", "MOX::protocol_kept"},
    {"usage_on_load", "MOX::UsageOnLoad"},
    {"hooks_itself", "MOX::Heavy::hooks_itself"},
    {"write_copy", "MOX::Heavy::WriteCopy"},
};

const binding tables[] = {
    {"libraries", "MOX::Heavy::FullCache"},
    {"pending_copies", "MOX::Heavy::PendingCopy"},
    {"record_copies", "MOX::Heavy::RecordCopies"},
    {"module_cache", "MOX::Heavy::ModuleCache"},
    {"protocol", "MOX::Protocol"},
};

void bind_names(pTHX) {
    for (const binding &b : scalars) {
        GV *gv = gv_fetchpv(b.name, GV_ADDMULTI, SVt_PV);
        SV *old = GvSV(gv);
        GvSV(gv) = SvREFCNT_inc_simple_NN(run_field(aTHX_ b.field));
        SvREFCNT_dec(old);
    }
    for (const binding &b : tables) {
        GV *gv = gv_fetchpv(b.name, GV_ADDMULTI, SVt_PVHV);
        HV *old = GvHV(gv);
        GvHV(gv) = reinterpret_cast<HV *>(SvREFCNT_inc_simple_NN(reinterpret_cast<SV *>(run_table(aTHX_ b.field))));
        SvREFCNT_dec(reinterpret_cast<SV *>(old));
    }
}

}  // namespace

// The host runs one interpreter: its run object is kept at hand.
HV *run_object(pTHX) {
    static HV *run;
    if (run) return run;
    run = newHV();
    // Kept alive by the interpreter's own table; no class, so that its
    // destruction looks up no method.
    (void)hv_store(PL_modglobal, run_key, sizeof run_key - 1, newRV_noinc(reinterpret_cast<SV *>(run)), 0);
    bind_names(aTHX);
    return run;
}

// Fields are written in place, never stored anew: the runtime's names are
// bound to the values themselves.
SV *run_field(pTHX_ const char *name) {
    SV **slot = hv_fetch(run_object(aTHX), name, I32(strlen(name)), TRUE);
    return *slot;
}

HV *run_table(pTHX_ const char *name) {
    SV *field = run_field(aTHX_ name);
    if (!SvROK(field) || SvTYPE(SvRV(field)) != SVt_PVHV) sv_setsv(field, sv_2mortal(newRV_noinc(reinterpret_cast<SV *>(newHV()))));
    return reinterpret_cast<HV *>(SvRV(field));
}

const char *run_string(pTHX_ const char *name) {
    SV **slot = hv_fetch(run_object(aTHX), name, I32(strlen(name)), FALSE);
    return slot && SvOK(*slot) ? SvPV_nolen(*slot) : nullptr;
}

// RUN(): the run object.
extern "C" XS(XS_Internals_MOX_RUN) {
    dXSARGS;
    if (items != 0) croak_xs_usage(cv, "");
    ST(0) = sv_2mortal(newRV_inc(reinterpret_cast<SV *>(run_object(aTHX))));
    XSRETURN(1);
}
