#!/usr/bin/env bash
# Builds the Debian packages: quorvst (amd64: quorvst64, the clients, the pages, completions,
# the documentation) from the x64 tree and quorvst32 (i386) from the i386 tree, with CPack,
# into build/packages/; and from the x64 tree the render library's packages, laid out here:
# libquorvst-render0 (the shared library, its symbols file) and libquorvst-render-dev (header,
# link, pkg-config file).
# Without tree arguments it configures and builds build/package-x64 and build/package-i386
# (no tests, Debian's hardened build flags); the test command passes its own built trees.
# With --check it also runs lintian (any error fails), extracts both packages into one scratch
# root and checks that they hold exactly the intended files, share none, depend on what their
# programs link, and that the extracted quorvst64 loads the example plug-in; then builds a C
# program against the extracted library packages with pkg-config and renders a buffer
# through the example plug-in with it.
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

# The render library's packages, as Debian lays out a shared library: the runtime package
# named after the soname (library, symbols and shlibs files, the ldconfig trigger) and one
# -dev package; both Multi-Arch: same.
version=$(sed -n '1s/^quorvst (\([^)]*\)).*/\1/p' packaging/changelog)
multiarch=x86_64-linux-gnu
maintainer=$(sed -n 's/^QUORVST_PACKAGE_MAINTAINER:STRING=//p' "$x64/CMakeCache.txt")
render_library=$(readlink -f "$x64/src/libquorvst-render.so.0")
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
runtime=$stage/libquorvst-render0
dev=$stage/libquorvst-render-dev
install -d -m755 "$runtime/DEBIAN" "$runtime/usr/lib/$multiarch" "$dev/DEBIAN" \
  "$dev/usr/include/quorvst" "$dev/usr/lib/$multiarch/pkgconfig"
install -m644 "$render_library" "$runtime/usr/lib/$multiarch/"
strip --strip-unneeded --remove-section=.comment --remove-section=.note \
  "$runtime/usr/lib/$multiarch/$(basename "$render_library")"
ln -s "$(basename "$render_library")" "$runtime/usr/lib/$multiarch/libquorvst-render.so.0"
docs "$runtime"
echo "activate-noawait ldconfig" >"$runtime/DEBIAN/triggers"
echo "libquorvst-render 0 libquorvst-render0 (>= $version)" >"$runtime/DEBIAN/shlibs"
# The symbols file from the committed one: a symbol that disappeared fails the build.
mkdir -p "$stage/debian"
printf 'Source: quorvst\n\nPackage: libquorvst-render0\nArchitecture: amd64\n' >"$stage/debian/control"
(cd "$stage" && dpkg-gensymbols -q -plibquorvst-render0 -P"$runtime" -v"$version" \
  -I"$top/packaging/libquorvst-render0.symbols" -O"$runtime/DEBIAN/symbols" -c1)
depends=$(cd "$stage" && dpkg-shlibdeps -O "$runtime/usr/lib/$multiarch/$(basename "$render_library")" |
  sed -n 's/^shlibs:Depends=//p')
chmod 644 "$runtime"/DEBIAN/{triggers,shlibs,symbols}
control_file "$runtime" "Section: libs" "Depends: $depends, quorvst (= $version)" \
  "Description: library rendering audio through chains of VST 2 plug-ins" \
  " The quorvst render library runs interleaved float audio through a chain of" \
  " VST 2 plug-ins, each served in its own quorvst64 or quorvst32 process, with" \
  " latency compensation, tails and a C interface; a plug-in that crashes ends" \
  " the render cleanly instead of taking the program with it."
install -m644 src/render/render.h "$dev/usr/include/quorvst/render.h"
ln -s libquorvst-render.so.0 "$dev/usr/lib/$multiarch/libquorvst-render.so"
sed -e "s|@PC_PREFIX@|/usr|" -e "s|@PC_LIBDIR@|lib/$multiarch|" \
  -e "s|@QUORVST_RENDER_VERSION@|$(basename "$render_library" | sed 's/^libquorvst-render\.so\.//')|" \
  packaging/quorvst-render.pc.in >"$dev/usr/lib/$multiarch/pkgconfig/quorvst-render.pc"
chmod 644 "$dev/usr/lib/$multiarch/pkgconfig/quorvst-render.pc"
docs "$dev"
control_file "$dev" "Section: libdevel" "Depends: libquorvst-render0 (= $version)" \
  "Description: library rendering audio through chains of VST 2 plug-ins - development files" \
  " The quorvst render library runs interleaved float audio through a chain of" \
  " VST 2 plug-ins, each served in its own process, behind a C interface." \
  " ." \
  " This package holds the header <quorvst/render.h>, the link library and the" \
  " pkg-config file quorvst-render."
for dir in "$runtime" "$dev"; do
  dpkg-deb --root-owner-group -Zxz --build "$dir" "$out/" >/dev/null
done
debruntime=$(ls "$out"/libquorvst-render0_*_amd64.deb)
debdev=$(ls "$out"/libquorvst-render-dev_*_amd64.deb)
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
tags=$(lintian --info --no-tag-display-limit "$deb64" "$deb32" "$debruntime" "$debdev" \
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

for kind in runtime dev; do
  if [ $kind = runtime ]; then deb=$debruntime; else deb=$debdev; fi
  echo "== $(basename "$deb")"
  dpkg-deb --field "$deb" Package Architecture Depends
  mkdir "$root/$kind"
  dpkg-deb -x "$deb" "$root/$kind"
  listed=$(files_below "$root/$kind")
  echo "$listed"
  expected=$(library_packaged_files $kind | LC_ALL=C sort)
  if [ "$listed" != "$expected" ]; then
    fail "$(basename "$deb") differs from the intended files (< intended, > packaged):"
    diff <(echo "$expected") <(echo "$listed") >&2 || true
  fi
done
[ "$(dpkg-deb --field "$debruntime" Package)" = "libquorvst-render$(objdump -p "$render_library" |
  awk '/SONAME/ {sub(/^libquorvst-render\.so\./, "", $2); print $2}')" ] ||
  fail "the runtime package is not named after the soname"
dpkg-deb --ctrl-tarfile "$debruntime" | tar -xO ./symbols | grep -q '^ quorvstRenderNew@QUORVST_RENDER_0 ' ||
  fail "the symbols file lacks the versioned quorvstRenderNew"
unversioned=$(nm -D --defined-only "$root/runtime/usr/lib/$multiarch/libquorvst-render.so.0" |
  awk '$2 != "A" && $3 !~ /@@QUORVST_RENDER_0$/ && $3 !~ /^quorvstRender/' | head)
[ -z "$unversioned" ] || fail "exported symbols outside the interface: $unversioned"

echo "== a C program built with pkg-config against the extracted library packages"
# All packages in one root; pkg-config finds the file there and prefixes its paths.
all=$root/all
mkdir "$all"
for deb in "$deb64" "$debruntime" "$debdev"; do dpkg-deb -x "$deb" "$all"; done
flags=$(PKG_CONFIG_SYSROOT_DIR=$all PKG_CONFIG_LIBDIR=$all/usr/lib/$multiarch/pkgconfig \
  pkg-config --cflags --libs quorvst-render)
echo "pkg-config: $flags"
# shellcheck disable=SC2086
if gcc -std=c99 -Wall -Wextra -pedantic -Werror -x c tests/package/render_buffer.c $flags -lm \
  -o "$root/render_buffer"; then
  status=0
  PATH=$all/usr/bin:/usr/bin:/bin LD_LIBRARY_PATH=$all/usr/lib/$multiarch \
    "$root/render_buffer" "$example" || status=$?
  [ $status = 0 ] || fail "the C program against the packages exited with $status"
else
  fail "the C program does not build against the packages"
fi

if [ $failures -gt 0 ]; then
  echo "package-check: $failures failures" >&2
  exit 1
fi
echo "package-check: all checks passed"
