#!/usr/bin/env bash
# Builds the Debian packages: quorvst (amd64: quorvst64, the clients, the pages, completions,
# the documentation) from the x64 tree and quorvst32 (i386) from the i386 tree, with CPack,
# into build/packages/; and from the x64 tree the library packages, laid out here:
# libquorvst-render0 and libquorvst-client0 (each shared library with its symbols file) and
# libquorvst-dev (both headers, links and pkg-config files).
# Without tree arguments it configures and builds build/package-x64 and build/package-i386
# (no tests, Debian's hardened build flags); the test command passes its own built trees.
# With --check it also runs lintian (any error fails), extracts both packages into one scratch
# root and checks that they hold exactly the intended files, share none, depend on what their
# programs link, and that the extracted quorvst64 loads the example plug-in; checks the
# library packages likewise (file lists, names after the sonames, versioned symbols); then
# builds a C program per library against the extracted packages with pkg-config: one renders
# a buffer through the example plug-in, the other drives it through its service.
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

# The library packages, as Debian lays out shared libraries: a runtime package per library,
# named after its soname (library, symbols and shlibs files, the ldconfig trigger), and one
# -dev package with both headers, links and pkg-config files; all Multi-Arch: same.
version=$(sed -n '1s/^quorvst (\([^)]*\)).*/\1/p' packaging/changelog)
multiarch=x86_64-linux-gnu
maintainer=$(sed -n 's/^QUORVST_PACKAGE_MAINTAINER:STRING=//p' "$x64/CMakeCache.txt")
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
# control_file <dir> <fields...>: DEBIAN/control with the common fields and its size.
control_file() {
  local dir=$1
  shift
  {
    printf 'Package: %s\nSource: quorvst\nVersion: %s\nArchitecture: amd64\n' "$(basename "$dir")" "$version"
    printf 'Multi-Arch: same\nMaintainer: %s\nInstalled-Size: %s\nPriority: optional\n' \
      "$maintainer" "$(du -sk --exclude=DEBIAN "$dir" | cut -f1)"
    printf '%s\n' "$@"
  } >"$dir/DEBIAN/control"
  (cd "$dir" && find usr -type f -print0 | LC_ALL=C sort -z | xargs -0 md5sum >DEBIAN/md5sums)
}
docs() {
  install -d -m755 "$1/usr/share/doc/$(basename "$1")"
  install -m644 packaging/copyright "$1/usr/share/doc/$(basename "$1")/copyright"
  gzip -9n -c packaging/changelog >"$1/usr/share/doc/$(basename "$1")/changelog.gz"
  chmod 644 "$1/usr/share/doc/$(basename "$1")/changelog.gz"
}
# runtime_package <name> <description lines...>: libquorvst-<name>0 from the tree's library.
runtime_package() {
  local name=$1 library runtime depends
  shift
  library=$(readlink -f "$x64/src/libquorvst-$name.so.0")
  runtime=$stage/libquorvst-${name}0
  install -d -m755 "$runtime/DEBIAN" "$runtime/usr/lib/$multiarch"
  install -m644 "$library" "$runtime/usr/lib/$multiarch/"
  strip --strip-unneeded --remove-section=.comment --remove-section=.note \
    "$runtime/usr/lib/$multiarch/$(basename "$library")"
  ln -s "$(basename "$library")" "$runtime/usr/lib/$multiarch/libquorvst-$name.so.0"
  docs "$runtime"
  echo "activate-noawait ldconfig" >"$runtime/DEBIAN/triggers"
  echo "libquorvst-$name 0 libquorvst-${name}0 (>= $version)" >"$runtime/DEBIAN/shlibs"
  # The symbols file from the committed one: a symbol that disappeared fails the build.
  mkdir -p "$stage/debian"
  printf 'Source: quorvst\n\nPackage: libquorvst-%s0\nArchitecture: amd64\n' "$name" \
    >"$stage/debian/control"
  (cd "$stage" && dpkg-gensymbols -q -plibquorvst-${name}0 -P"$runtime" -v"$version" \
    -I"$top/packaging/libquorvst-${name}0.symbols" -O"$runtime/DEBIAN/symbols" -c1)
  depends=$(cd "$stage" && dpkg-shlibdeps -O "$runtime/usr/lib/$multiarch/$(basename "$library")" |
    sed -n 's/^shlibs:Depends=//p')
  chmod 644 "$runtime"/DEBIAN/{triggers,shlibs,symbols}
  # quorvst holds the quorvst64 that serves the plug-ins.
  control_file "$runtime" "Section: libs" "Depends: $depends, quorvst (= $version)" "$@"
}
runtime_package render \
  "Description: library rendering audio through chains of VST 2 plug-ins" \
  " The quorvst render library runs interleaved float audio through a chain of" \
  " VST 2 plug-ins, each served in its own quorvst64 or quorvst32 process, with" \
  " latency compensation, tails and a C interface; a plug-in that crashes ends" \
  " the render cleanly instead of taking the program with it."
runtime_package client \
  "Description: library driving a VST 2 plug-in served in its own process" \
  " The quorvst client library starts quorvst64 or quorvst32 serving one VST 2" \
  " plug-in and speaks its command protocol through a C interface: parameters," \
  " programs, audio blocks with MIDI events, chunks, the editor, raw requests" \
  " and commands as text. A plug-in that crashes or hangs ends its service only."
dev=$stage/libquorvst-dev
install -d -m755 "$dev/DEBIAN" "$dev/usr/include/quorvst" "$dev/usr/lib/$multiarch/pkgconfig"
install -m644 src/render/render.h "$dev/usr/include/quorvst/render.h"
install -m644 src/client/quorvst_client.h "$dev/usr/include/quorvst/client.h"
for name in render client; do
  library=$(basename "$(readlink -f "$x64/src/libquorvst-$name.so.0")")
  ln -s "libquorvst-$name.so.0" "$dev/usr/lib/$multiarch/libquorvst-$name.so"
  upper=$(tr '[:lower:]' '[:upper:]' <<<"$name")
  sed -e "s|@PC_PREFIX@|/usr|" -e "s|@PC_LIBDIR@|lib/$multiarch|" \
    -e "s|@QUORVST_${upper}_VERSION@|${library#"libquorvst-$name.so."}|" \
    "packaging/quorvst-$name.pc.in" >"$dev/usr/lib/$multiarch/pkgconfig/quorvst-$name.pc"
  chmod 644 "$dev/usr/lib/$multiarch/pkgconfig/quorvst-$name.pc"
done
docs "$dev"
control_file "$dev" "Section: libdevel" \
  "Depends: libquorvst-render0 (= $version), libquorvst-client0 (= $version)" \
  "Description: libraries driving VST 2 plug-ins in their own processes - development files" \
  " The quorvst render library runs interleaved float audio through a chain of" \
  " VST 2 plug-ins; the quorvst client library drives one plug-in through the" \
  " command protocol of its service. Both have C interfaces." \
  " ." \
  " This package holds the headers <quorvst/render.h> and <quorvst/client.h>, the" \
  " link libraries and the pkg-config files quorvst-render and quorvst-client."
libraries=(libquorvst-render0 libquorvst-client0 libquorvst-dev)
for package in "${libraries[@]}"; do
  dpkg-deb --root-owner-group -Zxz --build "$stage/$package" "$out/" >/dev/null
done
library_debs=()
for package in "${libraries[@]}"; do
  library_debs+=("$(ls "$out/${package}_"*_amd64.deb)")
done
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
tags=$(lintian --info --no-tag-display-limit "$deb64" "$deb32" "${library_debs[@]}" \
  2>/dev/null) || true
echo "${tags:-(no tags)}"
grep -q '^E: ' <<<"$tags" && fail "lintian reports errors"

root=$(mktemp -d)
trap 'rm -rf "$root" "$stage"' EXIT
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

for deb in "${library_debs[@]}"; do
  package=$(dpkg-deb --field "$deb" Package)
  echo "== $(basename "$deb")"
  dpkg-deb --field "$deb" Package Architecture Depends
  mkdir "$root/$package"
  dpkg-deb -x "$deb" "$root/$package"
  listed=$(files_below "$root/$package")
  echo "$listed"
  expected=$(library_packaged_files "$package" | LC_ALL=C sort)
  if [ "$listed" != "$expected" ]; then
    fail "$(basename "$deb") differs from the intended files (< intended, > packaged):"
    diff <(echo "$expected") <(echo "$listed") >&2 || true
  fi
done
for name in render client; do
  package=libquorvst-${name}0
  node=QUORVST_$(tr '[:lower:]' '[:upper:]' <<<"$name")_0
  library=$root/$package/usr/lib/$multiarch/libquorvst-$name.so.0
  soname=$(objdump -p "$(readlink -f "$x64/src/libquorvst-$name.so.0")" | awk '/SONAME/ {print $2}')
  [ -d "$root/$(sed -E 's/^(.*)\.so\.([0-9]+)$/\1\2/' <<<"$soname")" ] ||
    fail "no runtime package is named after the soname $soname"
  # The first call of each interface stands for all: the file is checked whole when made.
  first=quorvst${name^}New
  dpkg-deb --ctrl-tarfile "$out/${package}_"*_amd64.deb | tar -xO ./symbols |
    grep -q "^ $first@$node " || fail "the symbols file of $package lacks the versioned $first"
  unversioned=$(nm -D --defined-only "$library" |
    awk -v node="$node" -v prefix="quorvst${name^}" \
      '$2 != "A" && ($3 !~ ("@@" node "$") || $3 !~ ("^" prefix))' | head)
  [ -z "$unversioned" ] || fail "$package exports symbols outside its interface: $unversioned"
done

echo "== C programs built with pkg-config against the extracted library packages"
# All packages in one root; pkg-config finds the files there and prefixes their paths. Each
# program serves the example plug-in through the packaged quorvst64.
all=$root/all
mkdir "$all"
for deb in "$deb64" "${library_debs[@]}"; do dpkg-deb -x "$deb" "$all"; done
for name in render client; do
  flags=$(PKG_CONFIG_SYSROOT_DIR=$all PKG_CONFIG_LIBDIR=$all/usr/lib/$multiarch/pkgconfig \
    pkg-config --cflags --libs "quorvst-$name")
  echo "pkg-config quorvst-$name: $flags"
  # shellcheck disable=SC2086
  if gcc -std=c99 -Wall -Wextra -pedantic -Werror -x c "tests/package/${name}_buffer.c" $flags \
    -lm -o "$root/${name}_buffer"; then
    status=0
    PATH=$all/usr/bin:/usr/bin:/bin LD_LIBRARY_PATH=$all/usr/lib/$multiarch \
      "$root/${name}_buffer" "$example" || status=$?
    [ $status = 0 ] || fail "the C program against quorvst-$name exited with $status"
  else
    fail "the C program does not build against quorvst-$name"
  fi
done

if [ $failures -gt 0 ]; then
  echo "package-check: $failures failures" >&2
  exit 1
fi
echo "package-check: all checks passed"
