#!/usr/bin/env bash
# The demo command: installs what is missing, builds quorvst64 (build/x64) and quorvst32
# (build/i386) with the example plug-in, and runs the main job on that plug-in.
set -euo pipefail
source "$(dirname "$0")/common.sh"
cd "$top"

install_missing "${build_packages[@]}"

configure_and_build build/x64 quorvst64 quorvst_example_gain quorvst-remote
configure_and_build build/i386 quorvst32 quorvst_example_gain -- \
  -DCMAKE_TOOLCHAIN_FILE="$top/cmake/i386.cmake"

example=build/x64/examples/quorvst-example-gain.so
echo "== main job: load and open the example plug-in, traced"
echo "\$ build/x64/src/quorvst64 -T 32 -e 0 $example"
set +e
build/x64/src/quorvst64 -T 32 -e 0 "$example"
status=$?
set -e
# The handle action ends with 8 once the plug-in is loaded and opened.
if [ $status -ne 8 ]; then
  echo "main job failed: exit status $status (expected 8)" >&2
  exit 1
fi
echo "exit status 8: the example plug-in loaded and opened"

echo "== run action: one second of a 440 Hz tone through the example plug-in, 6 dB louder"
install_missing sox
echo "\$ sox -n ... synth 1 sine 440 vol 0.25 | build/x64/src/quorvst64 -p \"0.625 0.1\" $example | sox ... stat"
sox -n -r 44100 -c 2 -e floating-point -b 32 -t raw - synth 1 sine 440 vol 0.25 |
  build/x64/src/quorvst64 -p "0.625 0.1" "$example" |
  sox -t raw -r 44100 -c 2 -e floating-point -b 32 - -n stat 2>&1 |
  grep -E "Samples read|Maximum amplitude"

echo "== describe action: the example plug-in's XML document"
install_missing libxml2-utils
echo "\$ build/x64/src/quorvst64 -i $example"
build/x64/src/quorvst64 -i "$example" | tee /dev/stderr | xmllint --noout -
echo "the document is well-formed XML"

echo "== check action: silence through the example plug-in, defaults and every program"
echo "\$ build/x64/src/quorvst64 -c -T 1 $example"
build/x64/src/quorvst64 -c -T 1 "$example"

echo "== serve action: a remote session with the example plug-in"
echo "\$ build/x64/tools/quorvst-remote $example npar \"get 0\" \"dspl 0\" ... exit"
build/x64/tools/quorvst-remote "$example" npar "get 0" "set 0 0.625" "dspl 0" "dspv 1 0.5" \
  nprg "sprg 2" prgn "ateg 512 44100" steg "aud 2 512" speg dteg exit

echo "== the 32-bit program: load and open the example plug-in under qemu-i386"
example32=build/i386/examples/quorvst-example-gain.so
echo "\$ qemu-i386 build/i386/src/quorvst32 -T 32 -e 0 $example32"
set +e
qemu-i386 build/i386/src/quorvst32 -T 32 -e 0 "$example32"
status=$?
set -e
if [ $status -ne 8 ]; then
  echo "32-bit main job failed: exit status $status (expected 8)" >&2
  exit 1
fi

# ---- further steps of the main job go here ----

echo "== done: build/x64/src/quorvst64 and build/i386/src/quorvst32 (run it with qemu-i386)"
