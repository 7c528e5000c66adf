// A stand-in second stage: prints its argument vector and environment (to
// the file TEST_CHILD_OUTPUT names, else to standard output), then exits with
// the status named by TEST_CHILD_EXIT, or kills itself with the signal named
// by TEST_CHILD_SIGNAL.
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "platform.h"

int main(int argc, char **argv) {
    const char *output = getenv("TEST_CHILD_OUTPUT");
    FILE *out = output ? fopen(output, "w") : stdout;
    if (!out) return 125;
    char self[4096];
    fprintf(out, "self=%s\n", plat::self_path(self, sizeof self) ? self : "");
    for (int i = 0; i < argc; ++i) fprintf(out, "argv[%d]=%s\n", i, argv[i]);
    for (char **e = plat::environment(); *e; ++e) fprintf(out, "env:%s\n", *e);
    fflush(out);
    if (out != stdout) fclose(out);
    if (const char *sig = getenv("TEST_CHILD_SIGNAL")) raise(atoi(sig));
    const char *status = getenv("TEST_CHILD_EXIT");
    return status ? atoi(status) : 0;
}
