#!/usr/bin/env bash
# Builds test/emulation/tcp_progress_probe.cc for an architecture (the host's by default) and runs
# it: natively, or under qemu-user for a foreign one. Needs `scripts/install-deps.sh --arch ARCH`.
#   scripts/probe-tcp-progress.sh arm64
set -euo pipefail
cd "$(dirname "$0")/.."
arch=${1:-$(dpkg --print-architecture)}
case "$arch" in
  arm64) cxx=aarch64-linux-gnu-g++ run=(qemu-aarch64-static) ;;
  armhf) cxx=arm-linux-gnueabihf-g++ run=(qemu-arm-static) ;;
  "$(dpkg --print-architecture)") cxx=g++ run=() ;;
  *) echo "usage: $0 [arm64|armhf]" >&2; exit 2 ;;
esac
out=build/probe-tcp-progress
mkdir -p "$out"
"$cxx" -std=c++20 -O1 -Wall -Wextra -o "$out/probe-$arch" test/emulation/tcp_progress_probe.cc
echo "== $arch${run:+ (under ${run[*]} $("${run[0]}" --version | head -n1 | sed 's/.*version //'))}"
"${run[@]}" "$out/probe-$arch"
