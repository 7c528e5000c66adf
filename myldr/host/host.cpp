// The second stage: embeds the interpreter, runs the bootstrap with the
// program's arguments and exits with the interpreter's status; BOOT is the
// native part of the bootstrap's start-up. The services it gives start-up
// are archive.cpp, records.cpp, hand_over.cpp and facts.cpp.
#include "host.h"

#include <XSUB.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "cleanup.h"
#include "env_store.h"
#include "messages.h"
#include "mktmpdir.h"
#include "paths.h"
#include "platform.h"
#include "start_checks.h"

// The bootstrap script, embedded byte for byte and NUL-terminated by the build.
extern "C" const char mox_bootstrap_script[];

// Patch slot; packing mode fills the spaces with "MOX_CLEAN=<value>".
__attribute__((used)) char clean_slot[clean_slot_size] = MOX_CLEAN_SLOT;

namespace {

// What main and the start-up routine share, kept with the interpreter
// (PL_modglobal) rather than in globals.
struct host_context {
    char **host_argv;   // perl's: argv[0], "-e", the bootstrap, "--", the arguments
    int user_argc;
    char **user_argv;   // the arguments as the process got them
    char **start_env;   // the environment as the process got it
    char *private_dir;  // chosen at start-up
    // Whether a launcher started this host (and so removes the directory),
    // and whether the run is clean; read at start-up, since the program's
    // environment no longer holds them.
    bool spawned;
    bool clean;
    int watch_fd;  // clean mode's hold on the watcher (MOX_RELEASE_FD), or -1
    bool booted;  // the start-up below is done
    bool in_launcher;  // running in the launcher's process
    int held;  // standard descriptors held for the program (plat::hold_standard_descriptors)
};

const int host_option_count = 4;
const char context_key[] = "MOX::host";

host_context &context_of(pTHX) {
    SV **slot = hv_fetch(PL_modglobal, context_key, sizeof context_key - 1, FALSE);
    if (!slot) croak("the host's context is missing");
    return *INT2PTR(host_context *, SvIV(*slot));
}

// The interpreter copied the environment into %ENV while parsing began; after
// the native start-up edited the table, make %ENV match it again.
void refresh_env_hash(pTHX) {
    HV *env = GvHVn(PL_envgv);
    std::vector<std::string> stale;
    hv_iterinit(env);
    while (HE *entry = hv_iternext(env)) {
        I32 len;
        const char *key = hv_iterkey(entry, &len);
        std::string name(key, size_t(len));
        bool present = false;
        for (char **e = plat::environment(); *e && !present; ++e)
            present = strncmp(*e, name.c_str(), name.size()) == 0 && (*e)[name.size()] == '=';
        if (!present) stale.push_back(name);
    }
    for (const std::string &name : stale) (void)hv_delete(env, name.c_str(), I32(name.size()), G_DISCARD);
    std::vector<std::string> entries(plat::environment(), plat::environment() + [] {
        int k = 0;
        while (plat::environment()[k]) ++k;
        return k;
    }());
    for (const std::string &entry : entries) {
        size_t eq = entry.find('=');
        if (eq == std::string::npos) continue;
        SV **slot = hv_fetch(env, entry.c_str(), I32(eq), TRUE);
        if (!slot) continue;
        sv_setpv(*slot, entry.c_str() + eq + 1);
        SvSETMAGIC(*slot);
    }
}

void drop_own_options(pTHX_ const host_context &host) {
    AV *args = get_av("ARGV", GV_ADD);
    for (int i = 0; i < host_option_count - 1; ++i) {
        SV **arg = av_fetch(args, i, FALSE);
        if (!arg || strcmp(SvPV_nolen(*arg), host.host_argv[i + 1]) != 0) return;
    }
    for (int i = 0; i < host_option_count - 1; ++i) SvREFCNT_dec(av_shift(args));
}

// $0 is the program's name as run; set without its magic, which would
// rewrite the process's title. A program's own "$0 = ..." rewrites the
// whole command line the process was started with and the environment's
// strings behind it, as under perl.
void set_program_names(pTHX_ const host_context &host) {
    SV *interpreter = get_sv("\030", GV_ADD);
    sv_setpv(interpreter, "perl");
    SvSETMAGIC(interpreter);
    // The launcher's argv[0] (MOX_ARGV_0), which it also passed as ours.
    const char *first = env_get("MOX_ARGV_0");
    char *typed = env_given(first) ? copy_text(first) : host.host_argv[0];
    sv_setpv(get_sv("0", GV_ADD), program_name_as_run(typed, copy_of_env("PATH")));
    char **user_argv = host.user_argv;
    PL_origargv = user_argv;
    PL_origargc = host.user_argc;  // "$0 = ..." clears the arguments after the first, and only them
    char *end = user_argv[0] + strlen(user_argv[0]);
    for (int i = 1; i < host.user_argc && user_argv[i] == end + 1; ++i) end = user_argv[i] + strlen(user_argv[i]);
    // The environment's entries are copied out of that room first.
    char *const arguments_end = end;
    for (char **e = host.start_env; e && *e && *e == end + 1; ++e) end = *e + strlen(*e);
    if (end != arguments_end) {
        for (char **e = plat::environment(); e && *e; ++e)
            if (*e >= user_argv[0] && *e <= end) *e = copy_text(*e);
    }
    PL_origalen = STRLEN(end - user_argv[0] + 1);
}

// The interpreter's own variables would act before the bootstrap runs (a
// PERL5OPT of the caller's runs code in a packed application): they are set
// aside as MOX_SAVED_<name>, and the bootstrap decides what they do.
void set_interpreter_variables_aside() {
    for (const char *name : {"PERL5OPT", "PERL5LIB", "PERLLIB", "PERL5DB", "PERL_USE_UNSAFE_INC"}) {
        const char *value = env_get(name);
        if (!value) continue;
        std::string saved = std::string("MOX_SAVED_") + name;
        env_set(saved.c_str(), value);
        env_unset(name);
    }
}

// As perl's own program does before destruction: a signal the program
// handles gets its default action back, so that one arriving while END
// blocks run acts as under perl (asking each signal's state also leaves
// errno as perl leaves it for them).
void restore_default_signal_handling(pTHX) {
    for (int i = 1; PL_sig_name[i]; i++)
        if (rsignal_state(PL_sig_num[i]) == (Sighandler_t)PL_csighandlerp) rsignal(PL_sig_num[i], (Sighandler_t)SIG_DFL);
}

}  // namespace

void boot_host(pTHX) {
    host_context &host = context_of(aTHX);
    if (host.booted) return;
    host.booted = true;
    PL_tainted = TRUE;
    const char *initialized = env_get("MOX_INITIALIZED");
    // The run's mode, decoded as the launcher decoded it where it started us.
    const bool reset = !initialized || strcmp(initialized, "1") != 0;
    const run_settings settings = reset ? env_init(clean_slot) : decode_settings(clean_slot);
    if (reset && !settings.error.empty()) croak("%s", failure_message(host.host_argv[0], settings.error).c_str());
    bool edited = reset;
    sv_setpv(run_field(aTHX_ "mode"), mode_name(settings.mode));
    drop_own_options(aTHX_ host);
    set_program_names(aTHX_ host);
    PL_tainted = FALSE;

    host.spawned = env_get("MOX_SPAWNED") != nullptr;
    host.clean = clean_requested() != 0;
    const char *watch_fd = env_get("MOX_RELEASE_FD");
    host.watch_fd = watch_fd ? atoi(watch_fd) : -1;
    const char *temp = env_get("MOX_TEMP");
    if (temp) {
        host.private_dir = copy_text(temp);
    } else {
        std::string failed;
        host.private_dir = make_private_dir(host.host_argv, &failed);
        edited = true;
        if (!host.private_dir) croak("%s", failure_message(host.host_argv[0], failed).c_str());
    }
    if (edited) refresh_env_hash(aTHX);
    // The launcher that calls the host in its own process has just made it.
    int err = host.in_launcher ? 0 : plat::make_dir(host.private_dir, 0700);
    if (err != 0 && err != EEXIST)
        croak("%s", failure_message(host.host_argv[0],
                                    std::string("creation of private temporary subdirectory ") + host.private_dir + " failed",
                                    err, host.private_dir).c_str());
}

void release_standard_descriptors(pTHX) {
    host_context &host = context_of(aTHX);
    plat::release_standard_descriptors(host.held);
    host.held = 0;
}

const char *private_library_dir(pTHX) {
    const host_context &host = context_of(aTHX);
    return host.in_launcher ? host.private_dir : nullptr;
}

extern "C" XS(XS_Internals_MOX_BOOT) {
    dXSARGS;
    PERL_UNUSED_VAR(cv);
    PERL_UNUSED_VAR(items);
    boot_host(aTHX);
    XSRETURN_EMPTY;
}

// The embedding's life cycle: the interpreter runs the bootstrap with the
// arguments, its END blocks run, and its status is the exit status.
int run_interpreter(int argc, char **argv, char **env, int in_launcher, int held) {
    PERL_SYS_INIT3(&argc, &argv, &env);
#ifdef USE_ITHREADS
    // As perl's own program does: a child forked while another thread holds
    // one of the interpreter's locks gets it unlocked.
    PTHREAD_ATFORK(Perl_atfork_lock, Perl_atfork_unlock, Perl_atfork_unlock);
#endif
    PerlInterpreter *interpreter = perl_alloc();
    if (!interpreter) return 1;
    PERL_SET_CONTEXT(interpreter);
    perl_construct(interpreter);
    dTHXa(interpreter);
    PL_perl_destruct_level = 0;
    PL_exit_flags |= PERL_EXIT_DESTRUCT_END;
    PL_exit_flags |= PERL_EXIT_EXPECTED;

    plat::set_process_name(path_tail(argv[0]));  // "alpha" for a link of that name
    host_context host{static_cast<char **>(safesysmalloc(sizeof(char *) * (argc + 4))), argc, argv, env, nullptr, false, false,
                      -1, false, in_launcher != 0, held};
    host.host_argv[0] = argv[0];
    host.host_argv[1] = const_cast<char *>("-e");
    host.host_argv[2] = const_cast<char *>(mox_bootstrap_script);
    host.host_argv[3] = const_cast<char *>("--");
    for (int i = 1; i < argc; ++i) host.host_argv[i + 3] = argv[i];
    host.host_argv[argc + 3] = nullptr;
    (void)hv_store(PL_modglobal, context_key, sizeof context_key - 1, newSViv(PTR2IV(&host)), 0);

    plat::notice_forks();
    plat::report_crash_out_of_memory(failure_message(argv[0], "out of memory", ENOMEM));
    set_interpreter_variables_aside();
    int status = perl_parse(interpreter, host_xs_init, argc + 3, host.host_argv, plat::environment());
    if (status == 0) perl_run(interpreter);
    restore_default_signal_handling(aTHX);
    // END blocks run during destruction and may set the status ($? or die).
    status = perl_destruct(interpreter);

    // In clean mode the directory goes now, before the caller's wait
    // returns, unless processes the program started still use it: then the
    // launcher's watcher removes it once they have ended. A launcher that
    // started no watcher waits for this process and removes it itself (this
    // process runs code of the directory's libraries until it ends).
    const char *dir = host.private_dir ? host.private_dir : env_get("MOX_TEMP");
    if (dir && host.clean && (!host.spawned || host.watch_fd >= 0)) {
        if (!host.spawned || !plat::has_forked()) cleanup_private_dir(dir);
        else plat::release_if_last(host.watch_fd, cleanup_private_dir, dir);
    }
    perl_free(interpreter);
    PERL_SYS_TERM();
    return status;
}

// Called by the host's program, or by the launcher in its own process (which
// made the checks; a launcher that started the program made those of the
// descriptors, some of which the program inherits). Where memory runs out
// in the host's own routines, the run ends with a message (the interpreter
// reports its own): the files are written under temporary names first, so
// nothing half written is left under its own.
extern "C" MOX_EXPORTED int mox_host_main(int argc, char **argv, char **env, int in_launcher) {
    if (!in_launcher && !rights_fit_to_start(argv[0])) return 2;
    env_hand_table_to_system();
    const int held = plat::hold_standard_descriptors();
    if (!in_launcher && !env_get("MOX_SPAWNED") && !descriptors_fit_to_start(argv[0])) return 2;
    try {
        return run_interpreter(argc, argv, env, in_launcher, held);
    } catch (const std::bad_alloc &) {
        report_failure(argv[0], "out of memory", ENOMEM);
        return 2;
    }
}
