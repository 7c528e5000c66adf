// A stand-in second stage: prints its argument vector and environment, then
// exits with the status named by TEST_CHILD_EXIT, or kills itself with the
// signal named by TEST_CHILD_SIGNAL.
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <unistd.h>

extern char **environ;

int main(int argc, char **argv) {
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    printf("self=%.*s\n", int(n > 0 ? n : 0), self);
    for (int i = 0; i < argc; ++i) printf("argv[%d]=%s\n", i, argv[i]);
    for (char **e = environ; *e; ++e) printf("env:%s\n", *e);
    fflush(stdout);
    if (const char *sig = getenv("TEST_CHILD_SIGNAL")) raise(atoi(sig));
    const char *status = getenv("TEST_CHILD_EXIT");
    return status ? atoi(status) : 0;
}
