#!/usr/bin/env bash
# Fetches the i386 copies of the Debian VST 2 plug-ins that the 32-bit real plug-in tests
# load, with the i386 libraries they link, into third_party/i386/root (not committed).
# quorvst32 runs under qemu-i386 with the host's multilib C and C++ run-time (/usr/lib32);
# the tests add root/usr/lib/i386-linux-gnu to LD_LIBRARY_PATH for the plug-ins' own
# libraries. Safe to run again: it does nothing once the stamp file is there.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
dest=$top/third_party/i386
root=$dest/root
stamp=$dest/.complete

# The plug-ins, then what they link beyond the C and C++ run-time: OpenGL and X11 for the
# DPF plug-ins, cairo, freetype and libsndfile for the LSP core library.
packages=(
  dpf-plugins-vst lsp-plugins-vst
  libgl1 libglvnd0 libglx0 libx11-6 libxcb1 libxau6 libxdmcp6 libbsd0 libmd0
  libxcursor1 libxrender1 libxfixes3 libxext6 libxrandr2
  libcairo2 libpixman-1-0 libpng16-16 libfontconfig1 libfreetype6 libxcb-render0 libxcb-shm0
  zlib1g libexpat1 libbrotli1 libuuid1
  libsndfile1 libflac12 libogg0 libvorbis0a libvorbisenc2 libopus0 libmp3lame0 libmpg123-0
)

if [ -f "$stamp" ]; then
  echo "fetch-i386: $root is complete"
  exit 0
fi

if ! dpkg --print-foreign-architectures | grep -qx i386; then
  dpkg --add-architecture i386
  apt-get update -q
fi

mkdir -p "$dest/debs" "$root"
cd "$dest/debs"
# apt-get download runs as _apt when it can; the folder must be writable for it.
chmod 777 "$dest/debs" 2>/dev/null || true
missing=()
for p in "${packages[@]}"; do
  ls "${p}"_*_i386.deb >/dev/null 2>&1 || missing+=("$p:i386")
done
if [ ${#missing[@]} -gt 0 ]; then
  if ! apt-get download -q "${missing[@]}"; then
    apt-get update -q
    apt-get download -q "${missing[@]}"
  fi
fi
for deb in ./*_i386.deb; do
  dpkg -x "$deb" "$root"
done

# Every library an i386 DPF plug-in needs must now be found in the root or in /usr/lib32.
libdirs=("$root/usr/lib/i386-linux-gnu" "$root/lib/i386-linux-gnu" /usr/lib32 /lib32)
unresolved=0
for so in "$root"/usr/lib/vst/*-vst.so; do
  for need in $(readelf -d "$so" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    found=0
    for d in "${libdirs[@]}"; do
      [ -e "$d/$need" ] && found=1 && break
    done
    if [ $found = 0 ] && [ "$need" != libprojectM.so.3 ]; then
      echo "fetch-i386: $(basename "$so") needs $need, which no fetched package provides" >&2
      unresolved=1
    fi
  done
done
[ $unresolved = 0 ] || exit 1
touch "$stamp"
echo "fetch-i386: i386 plug-ins and libraries in $root"
