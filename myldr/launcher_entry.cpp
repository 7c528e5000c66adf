// The packed executable's first stage.
#include "env_store.h"
#include "launcher.h"

// Patch slot; packing mode fills the spaces with "MOX_CLEAN=<value>".
__attribute__((used)) char clean_slot[clean_slot_size] = MOX_CLEAN_SLOT;

int main(int argc, char **argv) { return launcher_main(argc, argv, clean_slot); }
