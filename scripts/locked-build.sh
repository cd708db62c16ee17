#!/usr/bin/env bash
# Runs a command while holding the machine-wide build lock, so that at most one C++ build uses
# the two cores at a time. Usage: scripts/locked-build.sh cmake --build build/x --target y
exec flock /tmp/kestrovan-build.lock "$@"
