#!/usr/bin/env bash
# Builds the release satellite of an earlier commit in a worktree of its own, for the figures
# that compare it with the current one, and prints the binary's path:
#
#   BENCH_BEFORE=$(bench/build-before.sh ff08f65) make bench
#   bench/build-before.sh REV [DIR]     (DIR defaults to /tmp/kestrovan-before-REV)
#
# The worktree is left in place (remove it with `git worktree remove DIR`); the build goes
# through scripts/locked-build.sh, like every build on this machine.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
rev=${1:?usage: bench/build-before.sh REV [DIR]}
dir=${2:-/tmp/kestrovan-before-$rev}
if [[ ! -e $dir ]]; then
  git -C "$root" worktree add --detach "$dir" "$rev" >&2
fi
"$root/scripts/locked-build.sh" bash -c "
  cd '$dir' &&
  { [[ -f build/release/build.ninja ]] ||
    cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DAGENT_BUILD_TESTS=OFF \
      -DCMAKE_RUNTIME_OUTPUT_DIRECTORY='$dir/build' >&2; } &&
  cmake --build build/release -j \"\$(nproc)\" --target kestrovan-satellite >&2"
echo "$dir/build/kestrovan-satellite"
