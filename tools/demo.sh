#!/bin/sh
# Sets up everything, builds, and runs the main job.
# For now the packed application does not exist yet: this runs the launcher
# with its stand-in child, which prints what it was handed.
set -e
cd "$(dirname "$0")/.."
tools/install-deps.sh
cmake -S . -B build >/dev/null
cmake --build build -j "$(nproc)"
echo "Running the launcher with its stand-in child (the packed application comes later):"
build/myldr/launcher_test_child demo-argument
