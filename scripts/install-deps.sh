#!/usr/bin/env bash
# Installs the Debian packages needed to build, test and run the satellite.
# Only missing packages are installed; sudo is used when not running as root.
#
#   scripts/install-deps.sh           install what is missing
#   scripts/install-deps.sh --fuzz    also the fuzzing toolchain
#   scripts/install-deps.sh --check   install nothing: fail with one line when something the
#                                     release build needs is missing (what plain `make` runs)
set -euo pipefail

# What the release build needs (a subset of the list below).
build_packages=(g++ cmake ninja-build make pkg-config libboost1.81-dev libssl-dev libre2-dev)

missing_of() {
  local p status
  for p in "$@"; do
    status=$(dpkg-query -W -f='${db:Status-Abbrev}' "$p" 2>/dev/null || true)
    [[ "$status" == ii* ]] || printf '%s\n' "$p"
  done
}

if [[ "${1:-}" == "--check" ]]; then
  mapfile -t missing < <(missing_of "${build_packages[@]}")
  if ((${#missing[@]} > 0)); then
    echo "Missing build dependencies (${missing[*]}): run 'make deps' to install them, or 'make run' / 'make test', which install them first." >&2
    exit 1
  fi
  exit 0
fi

packages=(
  # build
  g++ cmake ninja-build make pkg-config ccache
  libboost1.81-dev libssl-dev libre2-dev ca-certificates
  # tests and benchmarks
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  openssl procps iproute2 util-linux
  # tools the probes run
  iputils-ping traceroute snmp snmpd
  # make package: dependency discovery of the Debian package (dpkg-shlibdeps, file)
  dpkg-dev file
)

if [[ "${1:-}" == "--fuzz" ]]; then
  packages+=(clang-14 libclang-rt-14-dev)
fi

mapfile -t missing < <(missing_of "${packages[@]}")

if ((${#missing[@]} == 0)); then
  exit 0
fi

echo "Installing: ${missing[*]}" >&2
sudo=()
if [[ $(id -u) -ne 0 ]]; then
  sudo=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
