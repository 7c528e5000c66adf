// The host's program: the host library does the work.
extern "C" int mox_host_main(int argc, char **argv, char **env, int in_launcher);

int main(int argc, char **argv, char **env) { return mox_host_main(argc, argv, env, 0); }
