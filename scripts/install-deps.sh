#!/usr/bin/env bash
# Installs the Debian packages needed to build, test and run the satellite.
# Only missing packages are installed; sudo is used when not running as root.
#
#   scripts/install-deps.sh                 install what is missing
#   scripts/install-deps.sh --fuzz          also the fuzzing toolchain
#   scripts/install-deps.sh --check         install nothing: fail with one line when something the
#                                           release build needs is missing (what plain `make` runs)
#   scripts/install-deps.sh --arch arm64    also what a cross build for arm64 (or armhf) and its
#                                           tests under qemu-user need: the foreign architecture
#                                           in dpkg, the cross compiler, that architecture's -dev
#                                           libraries, qemu-user-static and binfmt-support, and
#                                           the binfmt_misc registration that lets the kernel
#                                           start that architecture's programs through qemu
#   scripts/install-deps.sh --system-test   also what `make system-test` needs: mmdebstrap,
#                                           systemd-nspawn (systemd-container) and piuparts
#   scripts/install-deps.sh --check --arch arm64
#                                           install nothing: fail with one line naming what the
#                                           cross build lacks
# When something cannot be installed (no root and no sudo, or apt fails), the script stops with
# one line saying what is missing.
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

check=0
fuzz=0
system_test=0
arch=""
while (($# > 0)); do
  case "$1" in
    --check) check=1 ;;
    --fuzz) fuzz=1 ;;
    --system-test) system_test=1 ;;
    --arch)
      (($# > 1)) || { echo "usage: $0 [--check] [--fuzz] [--system-test] [--arch arm64|armhf]" >&2; exit 2; }
      arch=$2
      shift
      ;;
    --arch=*) arch=${1#--arch=} ;;
    *) echo "usage: $0 [--check] [--fuzz] [--system-test] [--arch arm64|armhf]" >&2; exit 2 ;;
  esac
  shift
done

native_arch=$(dpkg --print-architecture)
[[ "$arch" == "$native_arch" ]] && arch=""
case "$arch" in
  "") ;;
  arm64) triplet=aarch64-linux-gnu qemu=qemu-aarch64 ;;
  armhf) triplet=arm-linux-gnueabihf qemu=qemu-arm ;;
  *) echo "Unsupported architecture '$arch': the cross builds are arm64 and armhf." >&2; exit 2 ;;
esac

# The foreign packages of a cross build for $arch (names as apt takes them).
cross_packages=()
if [[ -n "$arch" ]]; then
  cross_packages=(
    "g++-$triplet"
    "libboost1.81-dev:$arch" "libssl-dev:$arch" "libre2-dev:$arch"
    "libgtest-dev:$arch" "libgmock-dev:$arch"
    qemu-user-static binfmt-support
  )
fi

binfmt_dir=/proc/sys/fs/binfmt_misc
# True when the kernel starts $arch programs through qemu by itself.
binfmt_ready() {
  [[ -z "$arch" ]] && return 0
  [[ -r "$binfmt_dir/$qemu" ]] && grep -qx enabled "$binfmt_dir/$qemu"
}

as_root=()
if [[ $(id -u) -ne 0 ]]; then
  as_root=(sudo)
fi
can_be_root() {
  [[ $(id -u) -eq 0 ]] || { command -v sudo >/dev/null && sudo -n true 2>/dev/null; }
}

if ((check)); then
  if [[ -z "$arch" ]]; then
    mapfile -t missing < <(missing_of "${build_packages[@]}")
    if ((${#missing[@]} > 0)); then
      echo "Missing build dependencies (${missing[*]}): run 'make deps' to install them, or 'make run' / 'make test', which install them first." >&2
      exit 1
    fi
    exit 0
  fi
  mapfile -t missing < <(missing_of "${build_packages[@]}" "${cross_packages[@]}")
  binfmt_ready || missing+=("binfmt_misc registration of $qemu")
  if ((${#missing[@]} > 0)); then
    echo "Missing for the $arch cross build (${missing[*]}): run 'scripts/install-deps.sh --arch $arch' as root." >&2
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
  # make package: dpkg-buildpackage with debhelper (build-essential is its implicit build
  # dependency), and the checks of the package: lintian, hardening-check (devscripts)
  build-essential dpkg-dev debhelper file lintian devscripts
  # real daemons that end-to-end tests run beside the satellite, each in the foreground with a
  # configuration of the test's own: an HTTP proxy, two SOCKS servers, a packet filter for dead
  # addresses, the site's exporter and the checker of its text format (promtool)
  squid dante-server microsocks nftables prometheus-node-exporter prometheus
)

if ((fuzz)); then
  packages+=(clang-14 libclang-rt-14-dev)
fi
if ((system_test)); then
  packages+=(mmdebstrap systemd-container piuparts)
  # mmdebstrap's check that the kernel runs the foreign architecture's programs
  if [[ -n "$arch" ]]; then
    packages+=(arch-test)
  fi
fi

# Stops with one line naming what is missing and why it could not be installed.
give_up() {
  echo "Missing ${what}: $1; install them as root with 'scripts/install-deps.sh${arch:+ --arch $arch}'." >&2
  exit 1
}

# Read whole before matching: grep -q would stop reading early, and pipefail would take dpkg's
# SIGPIPE for a failure.
foreign_arches=$(dpkg --print-foreign-architectures)
if [[ -n "$arch" ]] && ! grep -qx "$arch" <<<"$foreign_arches"; then
  what="the $arch architecture in dpkg (and its packages: ${cross_packages[*]})"
  can_be_root || give_up "not root and no sudo"
  echo "Adding the $arch architecture to dpkg" >&2
  "${as_root[@]}" dpkg --add-architecture "$arch" || give_up "dpkg --add-architecture failed"
  added_arch=1
fi

mapfile -t missing < <(missing_of "${packages[@]}" "${cross_packages[@]}")

if ((${#missing[@]} > 0)); then
  what="packages (${missing[*]})"
  can_be_root || give_up "not root and no sudo"
  echo "Installing: ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  "${as_root[@]}" apt-get update -qq || give_up "apt-get update failed"
  # The daemons among them are for the tests alone: their services must not start on the
  # machine's default ports. While a policy of ours is in place, every start is refused.
  policy=/usr/sbin/policy-rc.d
  own_policy=0
  if [[ ! -e "$policy" ]]; then
    printf '#!/bin/sh\nexit 101\n' | "${as_root[@]}" tee "$policy" >/dev/null &&
      "${as_root[@]}" chmod 0755 "$policy" && own_policy=1
  fi
  installed=0
  "${as_root[@]}" apt-get install -y -qq --no-install-recommends -o DPkg::Lock::Timeout=300 \
    "${missing[@]}" && installed=1
  ((own_policy)) && "${as_root[@]}" rm -f "$policy"
  ((installed)) || give_up "apt-get install failed"
elif [[ -n "${added_arch:-}" ]]; then
  "${as_root[@]}" apt-get update -qq
fi

# Emulated programs must start like native ones: the end-to-end tests run the foreign satellite,
# and the satellite runs the host's tools. binfmt_misc is not always mounted (no systemd in a
# container), and binfmt-support registers its handlers only where it is.
if ! binfmt_ready; then
  what="binfmt_misc registration of $qemu"
  can_be_root || give_up "not root and no sudo"
  if [[ ! -e "$binfmt_dir/register" ]]; then
    "${as_root[@]}" mount -t binfmt_misc binfmt_misc "$binfmt_dir" ||
      give_up "binfmt_misc cannot be mounted on $binfmt_dir"
  fi
  if [[ ! -e "$binfmt_dir/$qemu" ]]; then
    "${as_root[@]}" update-binfmts --import "$qemu" >/dev/null 2>&1 || true
  fi
  "${as_root[@]}" update-binfmts --enable "$qemu" >/dev/null 2>&1 || true
  binfmt_ready || give_up "update-binfmts did not register it"
fi
