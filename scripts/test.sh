#!/usr/bin/env bash
# The test command: installs what is missing (the i386 architecture and plug-in copies too),
# builds build/x64, build/i386 and build/asan (AddressSanitizer + UBSan) and runs every
# test of each tree with ctest, installs both trees into a temporary prefix and runs what was
# installed, and builds and checks the Debian packages. Fails when any build or test fails.
set -euo pipefail
source "$(dirname "$0")/common.sh"
cd "$top"

install_missing "${build_packages[@]}" "${python_packages[@]}" \
  lsp-plugins-vst dpf-plugins-vst zam-plugins dragonfly-reverb-vst iem-plugin-suite-vst \
  libxml2-utils sox python3 groff-base man-db dpkg-dev lintian locales strace \
  clang-14 libclang-rt-14-dev
# The locale tests load a plug-in that switches to a decimal-comma locale.
if ! locale -a 2>/dev/null | grep -qix 'de_DE\.utf-\?8'; then
  echo "== generating the de_DE.UTF-8 locale"
  localedef -i de_DE -f UTF-8 de_DE.UTF-8
fi
scripts/fetch-i386.sh

failed=()
timings=()
# Processor seconds of this shell's finished children: on a machine others share, they
# compare runs better than the wall-clock time.
cpu_seconds() {
  local fields
  read -ra fields <"/proc/$$/stat"
  echo $(((fields[15] + fields[16]) / $(getconf CLK_TCK)))
}
step() {
  local name=$1
  shift
  local start=$SECONDS cpu
  cpu=$(cpu_seconds)
  echo
  echo "======== $name"
  local outcome=""
  "$@" || outcome=" FAILED"
  timings+=("$name: $((SECONDS - start)) s (processor $(($(cpu_seconds) - cpu)) s)$outcome")
  [ -z "$outcome" ] || failed+=("$name")
}

# Test programs run in parallel; the tests that depend on time-outs, the emulator or a
# parent's death are marked to run alone (tests/CMakeLists.txt).
run_ctest() {
  ctest --test-dir "$top/$1" --output-on-failure -j"$jobs"
}

# Line tables only (-g1) in the trees built here: backtraces and sanitizer reports keep their
# file and line, and the compiler skips most of the work full debug information costs.
# Each test program is compiled as one translation unit (QUORVST_UNITY_TESTS).
tree_options=(-DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DQUORVST_UNITY_TESTS=ON)

# Both programs are built before any tests run: tests of the x64 tree also drive quorvst32.
step "build x64" configure_and_build build/x64 -- "${tree_options[@]}"
# The fuzzer runs for a fixed time on one processor: beside the i386 build rather than after
# everything else. Its output is shown as its own step at the end.
fuzz_log=$(mktemp)
(
  started=$SECONDS
  status=0
  scripts/fuzz.sh build/fuzz || status=$?
  echo "== fuzzing ran beside the builds for $((SECONDS - started)) s"
  exit $status
) >"$fuzz_log" 2>&1 &
fuzz_pid=$!
# Ends the fuzzer and what it started when this script ends early.
kill_tree() {
  local child
  for child in $(pgrep -P "$1" || true); do
    kill_tree "$child"
  done
  kill "$1" 2>/dev/null || true
}
fuzz_waited=""
# Once waited for, its process id may be another process's: it is not signalled then.
trap '[ -n "$fuzz_waited" ] || kill_tree "$fuzz_pid"; rm -f "$fuzz_log"' EXIT
fuzz_result() {
  local status=0
  wait "$fuzz_pid" || status=$?
  fuzz_waited=1
  cat "$fuzz_log"
  return $status
}
step "build i386" configure_and_build build/i386 -- -DCMAKE_TOOLCHAIN_FILE="$top/cmake/i386.cmake" \
  "${tree_options[@]}"
step "test x64" run_ctest build/x64
step "test i386" run_ctest build/i386
# The sanitizer tree builds only what its tests run.
step "build asan" configure_and_build build/asan quorvst_tests -- -DQUORVST_SANITIZE=ON "${tree_options[@]}"
step "test asan" run_ctest build/asan

# ---- further test steps go here (benchmarks are not part of this command) ----
step "install" scripts/install-check.sh build/x64 build/i386
step "package" scripts/package.sh --check build/x64 build/i386
step "fuzz service" fuzz_result

echo
echo "======== summary"
printf '%s\n' "${timings[@]}"
if [ ${#failed[@]} -gt 0 ]; then
  echo "FAILED: ${failed[*]}" >&2
  exit 1
fi
echo "all tests passed"
