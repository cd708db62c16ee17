#!/usr/bin/env bash
# Builds the Debian packages of the satellite for one architecture with dpkg-buildpackage and
# checks them:
#   scripts/build-package.sh amd64|arm64|armhf OUT_DIR
# The tree as it stands (committed or not, without ignored files) is copied to
# build/package-ARCH/kestrovan-satellite, where dpkg-buildpackage runs (it writes its results next
# to the tree it builds, and a build for one architecture never meets another's leftovers). The
# binary package and its debug symbols (kestrovan-satellite-dbgsym) go to OUT_DIR.
# Then, each failing the script:
#   - a compiler or linker warning in the build log (the build also runs with -Werror);
#   - hardening-check on the packaged binary: PIE, stack protector, fortified functions,
#     read-only relocations, immediate binding (control-flow protection is not among Debian 12's
#     build flags, which come from dpkg 1.21, so it is not asked for);
#   - lintian: an error, or a warning that debian/*.lintian-overrides does not explain.
# The C++ build holds the machine-wide build lock (scripts/locked-build.sh).
set -euo pipefail

if [[ $# -ne 2 ]]; then
  echo "usage: $0 ARCH OUT_DIR" >&2
  exit 2
fi
arch=$1
out=$2
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
native=$(dpkg --print-architecture)
work=$root/build/package-$arch
src=$work/kestrovan-satellite
log=$work/build.log

rm -rf "$work"
mkdir -p "$src" "$out"
# The files git knows of or would add (uncommitted edits included), but not deleted ones.
git ls-files -z -co --exclude-standard | while IFS= read -r -d '' f; do
  [[ -e "$f" || -L "$f" ]] && printf '%s\0' "$f"
done | tar --null -T - -cf - | tar -xf - -C "$src"
rev=$(git rev-parse --short=12 HEAD)
git diff --quiet HEAD -- || rev+=.dirty
echo "$rev" >"$src/.source-revision"

# JOBS (make JOBS=N) bounds the build's parallel jobs; all cores by default.
args=(-b -us -uc -j"${JOBS:-$(nproc)}")
if [[ "$arch" != "$native" ]]; then
  args+=(-a "$arch")
  # dpkg-buildpackage checks the C compiler against the target; the build itself takes its
  # compilers from cmake/toolchains/.
  triplet=$(dpkg-architecture -a "$arch" -q DEB_HOST_GNU_TYPE 2>/dev/null)
  export CC=$triplet-gcc CXX=$triplet-g++
fi
# The suite is not run inside the package build (debian/rules says why).
export DEB_BUILD_OPTIONS="nocheck ${DEB_BUILD_OPTIONS:-}"
# debhelper gives its tools a HOME of their own; the compiler cache stays the user's.
export CCACHE_DIR=${CCACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/ccache}
echo "dpkg-buildpackage ${args[*]} in $src (log: $log)"
start=$(date +%s)
if ! (cd "$src" && "$root/scripts/locked-build.sh" sh -c 'date +%s >"$0"; exec "$@"' \
  "$work/lock-taken" dpkg-buildpackage "${args[@]}") >"$log" 2>&1; then
  tail -n 60 "$log" >&2
  echo "FAIL: dpkg-buildpackage for $arch (whole log: $log)" >&2
  exit 1
fi
end=$(date +%s)
taken=$(cat "$work/lock-taken")
echo "built in $((end - taken)) s (and $((taken - start)) s waiting for the build lock)"

# -Werror turns the compiler's warnings into errors; this also catches the linker's and those
# of the tools that -Werror does not reach. One is known and not the build's: Debian 12's
# symbols file of libstdc++6 on armhf lacks __aeabi_atexit, which the ARM C++ ABI has every
# program call (libstdc++ exports it; the dependency on libstdc++6 follows from the other
# symbols), so dpkg-shlibdeps takes the binary for a plugin.
known='dpkg-shlibdeps: warning: .* unresolvable reference to symbol __aeabi_atexit@CXXABI_ARM_1\.3\.3: '
grep -E "$known" "$log" | sed 's/^/known, not failing: /' || true
if grep -n -E '(^|[^a-z])warning:' "$log" | grep -v -E "$known" >"$work/warnings.txt"; then
  cat "$work/warnings.txt" >&2
  echo "FAIL: the package build printed warnings (log: $log)" >&2
  exit 1
fi

shopt -s nullglob
debs=("$work"/kestrovan-satellite_*_"$arch".deb)
ddebs=("$work"/kestrovan-satellite-dbgsym_*_"$arch".*deb)
if ((${#debs[@]} != 1 || ${#ddebs[@]} != 1)); then
  echo "FAIL: expected one package and one debug symbols package in $work" >&2
  ls -l "$work" >&2
  exit 1
fi
deb=${debs[0]}
rm -f "$out"/kestrovan-satellite_*_"$arch".deb "$out"/kestrovan-satellite-dbgsym_*_"$arch".*deb
cp "$deb" "${ddebs[0]}" "$out/"
deb=$out/$(basename "$deb")
echo "$deb"
echo "  Depends: $(dpkg-deb -f "$deb" Depends)"
echo "  $(basename "${ddebs[0]}")"

unpacked=$work/unpacked
dpkg-deb -x "$deb" "$unpacked"
hardening=$(hardening-check --nocfprotection "$unpacked/usr/bin/kestrovan-satellite" 2>&1) || {
  echo "$hardening" >&2
  echo "FAIL: hardening-check" >&2
  exit 1
}
echo "$hardening" | sed 's/^/  /'

# Errors and warnings fail; information tags are shown.
if ! lintian --display-info --fail-on error,warning --tag-display-limit 0 "$deb" \
  >"$work/lintian.txt" 2>&1; then
  cat "$work/lintian.txt" >&2
  echo "FAIL: lintian reports errors or warnings on $deb" >&2
  exit 1
fi
echo "  lintian: $(grep -c '^[EWIPXO]: ' "$work/lintian.txt" || true) tags, none an error or a warning"
grep -v 'root privileges' "$work/lintian.txt" | sed 's/^/    /'
