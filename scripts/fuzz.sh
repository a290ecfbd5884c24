#!/usr/bin/env bash
# Builds the command loop fuzz target with clang's libFuzzer and the sanitizers, then runs
# it for a bounded time (FUZZ_SECONDS, default 60). Fails on any finding.
# Usage: scripts/fuzz.sh [build-dir]
set -euo pipefail
source "$(dirname "$0")/common.sh"

build=$(realpath -m "${1:-$top/build/fuzz}")
seconds=${FUZZ_SECONDS:-60}

install_missing cmake make clang-14 libclang-rt-14-dev
echo "== configuring $build (clang++-14, libFuzzer, ASan, UBSan)"
cmake -S "$top/fuzz" -B "$build" -DCMAKE_CXX_COMPILER=clang++-14 \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$jobs" --target service_fuzz

corpus=$build/corpus
mkdir -p "$corpus"
# A seed with a few served commands; the dictionary holds every code.
printf '\x00chcknpardlayget \x00\x00\x00\x00gets' >"$corpus/seed-commands"
# Blocks taken where they lie and answers by gathered writes: ateg 64 48000, aud 2 x 4.
{
  printf '\x40ateg\x40\x00\x00\x00\x80\xbb\x00\x00aud \x02\x00\x00\x00\x04\x00\x00\x00\x08\x00\x00\x00'
  printf '\x00\x00\x80\x3f%.0s' 1 2 3 4 5 6 7 8
} >"$corpus/seed-audio"
# The extension rows: transport, audio with two events, a chunk read and loaded, a parameter.
{
  printf '\x00trns\x00\x00\xf0\x42\x04\x00\x00\x00\x04\x00\x00\x00\x01\x00\x00\x00'
  printf 'ateg\x40\x00\x00\x00\x80\xbb\x00\x00'
  printf 'audm\x02\x00\x00\x00\x03\x00\x00\x00\x03\x00\x00\x00\x90\x3c\x64'
  printf '\x00\x00\x00\x00\x03\x00\x00\x00\xf0\x01\xf7'
  printf '\x01\x00\x00\x00\x04\x00\x00\x00\x04\x00\x00\x00'
  printf '\x00\x00\x80\x3f%.0s' 1 2 3 4
  printf 'gchk\x01\x00\x00\x00schk\x01\x00\x00\x00\x04\x00\x00\x00abcdpinf\x00\x00\x00\x00'
} >"$corpus/seed-extensions"
# A run of two blocks: a note-on in the first (mono, 2 frames), none in the second (1 frame).
{
  printf '\x00ateg\x40\x00\x00\x00\x80\xbb\x00\x00audb\x02\x00\x00\x00'
  printf '\x01\x00\x00\x00\x01\x00\x00\x00\x03\x00\x00\x00\x90\x3c\x64'
  printf '\x01\x00\x00\x00\x02\x00\x00\x00\x02\x00\x00\x00'
  printf '\x00\x00\x80\x3f%.0s' 1 2
  printf '\x00\x00\x00\x00\x01\x00\x00\x00\x01\x00\x00\x00\x01\x00\x00\x00'
  printf '\x00\x00\x80\x3f'
} >"$corpus/seed-blocks"
cd "$build"
echo "== fuzzing the command loop for $seconds s"
./service_fuzz -max_total_time="$seconds" -dict="$top/fuzz/service.dict" \
  -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 "$corpus" 2>&1 | grep -v '^#[0-9]'
