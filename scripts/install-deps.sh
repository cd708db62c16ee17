#!/usr/bin/env bash
# Installs the Debian packages needed to build, test and run the satellite.
# Only missing packages are installed; sudo is used when not running as root.
set -euo pipefail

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

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Abbrev}' "$p" 2>/dev/null || true)
  [[ "$status" == ii* ]] || missing+=("$p")
done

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
