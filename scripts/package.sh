#!/usr/bin/env bash
# Builds the Debian packages: quorvst (amd64: quorvst64, the clients, the pages, completions)
# from the x64 tree and quorvst32 (i386) from the i386 tree, with CPack, into build/packages/.
# Without tree arguments it configures and builds build/package-x64 and build/package-i386
# (no tests, Debian's hardened build flags); the test command passes its own built trees.
# With --check it also runs lintian (any error fails), extracts both packages into one scratch
# root and checks that they hold exactly the intended files, share none, depend on what their
# programs link, and that the extracted quorvst64 loads the example plug-in.
# usage: scripts/package.sh [--check] [X64_TREE I386_TREE]
set -euo pipefail
source "$(dirname "$0")/common.sh"
source "$(dirname "$0")/manifest.sh"
cd "$top"

check=0
if [ "${1:-}" = --check ]; then
  check=1
  shift
fi
if [ $# -eq 2 ]; then
  x64=$1
  i386=$2
else
  x64=build/package-x64
  i386=build/package-i386
  install_missing "${build_packages[@]}" dpkg-dev
  # Debian's hardened build flags (stack protector, fortified calls, read-only relocations,
  # immediate binding); the i386 tree keeps -m32 in front of them.
  export DEB_BUILD_MAINT_OPTIONS=hardening=+all
  cflags="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
  ldflags=$(dpkg-buildflags --get LDFLAGS)
  flags() {
    local m=$1 kind
    for kind in C CXX; do echo "-DCMAKE_${kind}_FLAGS=$m$cflags"; done
    for kind in EXE MODULE SHARED; do echo "-DCMAKE_${kind}_LINKER_FLAGS=$m$ldflags"; done
  }
  mapfile -t flags64 < <(flags "")
  mapfile -t flags32 < <(flags "-m32 ")
  configure_and_build "$x64" -- -DQUORVST_TESTS=OFF "${flags64[@]}"
  configure_and_build "$i386" -- -DQUORVST_TESTS=OFF -DCMAKE_TOOLCHAIN_FILE="$top/cmake/i386.cmake" \
    "${flags32[@]}"
fi

out=build/packages
rm -rf "$out"
mkdir -p "$out"
for tree in "$x64" "$i386"; do
  rm -rf "$tree/packages"
  (cd "$tree" && cpack -G DEB >/dev/null)
  cp "$tree"/packages/*.deb "$out/"
done
deb64=$(ls "$out"/quorvst_*_amd64.deb)
deb32=$(ls "$out"/quorvst32_*_i386.deb)
echo "== packages"
ls -l "$out"
[ $check = 1 ] || exit 0

failures=0
fail() {
  echo "package-check: $*" >&2
  failures=$((failures + 1))
}

echo "== lintian"
# lintian warns when run as root; its tags go to standard output.
tags=$(lintian --info --no-tag-display-limit "$deb64" "$deb32" 2>/dev/null) || true
echo "${tags:-(no tags)}"
grep -q '^E: ' <<<"$tags" && fail "lintian reports errors"

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
for kind in x64 i386; do
  if [ $kind = x64 ]; then deb=$deb64 tree=$x64; else deb=$deb32 tree=$i386; fi
  echo "== $(basename "$deb")"
  dpkg-deb --field "$deb" Package Architecture Depends
  mkdir "$root/$kind"
  dpkg-deb -x "$deb" "$root/$kind"
  listed=$(files_below "$root/$kind")
  echo "$listed"
  expected=$(packaged_files $kind "$tree" | LC_ALL=C sort)
  if [ "$listed" != "$expected" ]; then
    fail "$(basename "$deb") differs from the intended files (< intended, > packaged):"
    diff <(echo "$expected") <(echo "$listed") >&2 || true
  fi
  # Every library a program links is a dependency; no multilib package stands in for an
  # i386 one.
  depends=$(dpkg-deb --field "$deb" Depends)
  depends_names=$(tr ',|' '\n\n' <<<"$depends" | awk '{print $1}')
  needed=$(for f in "$root/$kind"/usr/bin/*; do objdump -p "$f" | awk '/NEEDED/ {print $2}'; done |
    sort -u)
  for library in $needed; do
    case $library in
      libc.so.6 | libm.so.6) package=libc6 ;;
      libstdc++.so.6) package=libstdc++6 ;;
      libgcc_s.so.1) package=libgcc-s1 ;;
      libsndfile.so.1) package=libsndfile1 ;;
      libsmf.so.0) package=libsmf0 ;;
      libglib-2.0.so.0) package=libglib2.0-0 ;;
      *) package="" ;;
    esac
    if [ -z "$package" ]; then
      fail "$(basename "$deb"): no known package for $library"
    elif ! grep -qxF "$package" <<<"$depends_names"; then
      fail "$(basename "$deb"): $library is linked but $package is not a dependency"
    fi
  done
  grep -qE 'lib32|-i386' <<<"$depends" && fail "$(basename "$deb") depends on multilib packages"
done
shared=$(comm -12 <(files_below "$root/x64") <(files_below "$root/i386"))
[ -z "$shared" ] || fail "files in both packages: $shared"

echo "== the packaged quorvst64 loads the example plug-in"
example=$(find "$x64" -name quorvst-example-gain.so -path '*/examples/*' -print -quit)
status=0
"$root/x64/usr/bin/quorvst64" -e 0 "$example" || status=$?
[ $status = 8 ] || fail "packaged quorvst64 -e 0 exited with $status, expected 8"

if [ $failures -gt 0 ]; then
  echo "package-check: $failures failures" >&2
  exit 1
fi
echo "package-check: all checks passed"
