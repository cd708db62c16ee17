#!/usr/bin/env bash
# Runs the ctest suite of a cross-built test tree under qemu-user and records its wall time.
#   scripts/run-cross-suite.sh ARCH BUILD_DIR [ctest arguments...]
# The test programs and the satellite they start are ARCH programs: the kernel hands them to
# qemu through binfmt_misc (scripts/install-deps.sh --arch ARCH registers it). The host's tools
# that the end-to-end tests run stay native. The wall time goes to BUILD_DIR/suite-time.txt.
set -euo pipefail
if [[ $# -lt 2 ]]; then
  echo "usage: $0 ARCH BUILD_DIR [ctest arguments...]" >&2
  exit 2
fi
arch=$1 dir=$2
shift 2
./scripts/install-deps.sh --check --arch "$arch"
jobs=${CROSS_CTEST_JOBS:-4}
# The load scenarios measure throughput that emulation does not have: there every job's spawn is
# a fork of the whole emulator, and the reader of a thousand requests is starved by them.
# CROSS_CTEST_EXCLUDE= runs them too.
exclude=${CROSS_CTEST_EXCLUDE-LoadE2E\.}
[[ -n "$exclude" ]] && set -- -E "$exclude" "$@"
start=$(date +%s.%N)
status=0
(cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 1200 "$@") || status=$?
end=$(date +%s.%N)
secs=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.0f", b - a }')
line="$arch suite under qemu-user: ${secs} s wall, ctest -j $jobs${*:+ $*}, exit status $status"
echo "$line" | tee "$dir/suite-time.txt"
exit "$status"
