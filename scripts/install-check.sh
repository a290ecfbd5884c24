#!/usr/bin/env bash
# Installs the x64 and i386 trees into one temporary prefix and checks that exactly the
# programs, pages, completions and documents are there (no test, fixture, benchmark or googletest file,
# no example plug-in unless asked for). Then runs what was installed, with no build tree on
# PATH: quorvst64 -e 0 on the installed example plug-in (status 8), quorvst-remote serving it
# through its installed sibling, quorvst32 likewise (under qemu-i386), quorvst-process --help
# and a short render by the installed quorvst-process, a scan of the example plug-in by the
# installed quorvst-scan; a C program built with pkg-config against the installed render
# library renders a buffer through the example plug-in.
# usage: scripts/install-check.sh [X64_TREE I386_TREE]   (default build/x64 build/i386, built)
set -euo pipefail
source "$(dirname "$0")/common.sh"
source "$(dirname "$0")/manifest.sh"
cd "$top"

x64=${1:-build/x64}
i386=${2:-build/i386}
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
failures=0
fail() {
  echo "install-check: $*" >&2
  failures=$((failures + 1))
}
# expect_status <status> <command...>: runs the command, its output on ours.
expect_status() {
  local want=$1 got=0
  shift
  echo "\$ ${*#"$prefix/"}"
  "$@" || got=$?
  [ "$got" = "$want" ] || fail "$* exited with $got, expected $want"
}

cmake --install "$x64" --prefix "$prefix" >/dev/null
cmake --install "$i386" --prefix "$prefix" >/dev/null
expected=$({
  installed_files x64 "$x64"
  installed_files i386 "$i386"
} | LC_ALL=C sort)
installed=$(files_below "$prefix")
echo "== installed into a temporary prefix:"
echo "$installed"
if [ "$installed" != "$expected" ]; then
  fail "the install differs from the intended files (< intended, > installed):"
  diff <(echo "$expected") <(echo "$installed") >&2 || true
fi
[ "$(readlink "$prefix/share/man/man1/quorvst64.1.gz")" = quorvst.1.gz ] ||
  fail "quorvst64.1.gz is not a link to quorvst.1.gz"

cmake --install "$x64" --prefix "$prefix" --component example >/dev/null
cmake --install "$i386" --prefix "$prefix" --component example >/dev/null
example=$(find "$prefix" -path '*/vst/quorvst-example-gain.so' -print -quit)
example32=$(find "$prefix" -path '*/vst/quorvst-example-gain32.so' -print -quit)
[ -n "$example" ] && [ -n "$example32" ] ||
  fail "the example component did not install both plug-ins under <libdir>/vst"

echo "== the installed programs"
export PATH=/usr/local/bin:/usr/bin:/bin
expect_status 8 "$prefix/bin/quorvst64" -T 32 -e 0 "$example"
"$prefix/bin/quorvst-remote" -h | grep -qF "(default $prefix/bin/quorvst64)" ||
  fail "the installed quorvst-remote does not default to its sibling quorvst64"
remote=$("$prefix/bin/quorvst-remote" "$example" npar exit) ||
  fail "the installed quorvst-remote failed"
echo "$remote"
grep -qx "npar -> OK 2" <<<"$remote" || fail "the installed quorvst-remote got no answer"
emulator=()
command -v qemu-i386 >/dev/null && emulator=(qemu-i386)
expect_status 8 "${emulator[@]}" "$prefix/bin/quorvst32" -T 32 -e 0 "$example32"
if has_process "$x64"; then
  expect_status 0 "$prefix/bin/quorvst-process" --help >/dev/null
  # A short render through the installed example plug-in: the services it starts are the
  # installed quorvst64 beside it.
  if command -v sox >/dev/null; then
    sox -n -r 44100 -c 2 -b 16 "$prefix/in.wav" synth 0.1 sine 440
    expect_status 0 "$prefix/bin/quorvst-process" --quiet --plugin "$example" \
      "$prefix/in.wav" "$prefix/out.wav"
    [ -s "$prefix/out.wav" ] || fail "the installed quorvst-process wrote no output"
  fi
else
  echo "(no quorvst-process in $x64: its --help is not run)"
fi
module=$(python_module "$x64" || true)
if [ -n "$module" ]; then
  # The installed module finds the installed quorvst64 beside it, wherever the prefix is.
  echo "\$ python3: quorvst.load_plugin(example).process(...)"
  PYTHONPATH=$prefix/lib/python3/dist-packages /usr/bin/python3 -c '
import sys, numpy, quorvst
with quorvst.load_plugin(sys.argv[1]) as p:
    out = p.process(numpy.zeros((2, 64), numpy.float32), 44100)
assert out.shape == (2, 64), out.shape
' "$example" || fail "the installed Python module cannot process through the example plug-in"
fi
if has_scan "$x64"; then
  # The installed quorvst-scan describes the installed example plug-in through the installed
  # quorvst64 beside it, with a cache of its own.
  scan=$(XDG_CACHE_HOME=$prefix/cache "$prefix/bin/quorvst-scan" --json "$example") ||
    fail "the installed quorvst-scan failed"
  echo "$scan"
  grep -q '"status": "ok"' <<<"$scan" || fail "the installed quorvst-scan did not describe $example"
else
  echo "(no quorvst-scan in $x64: it is not run)"
fi
if [ -e "$prefix/lib/pkgconfig/quorvst-render.pc" ]; then
  echo "== a C program against the installed render library (pkg-config)"
  flags=$(PKG_CONFIG_PATH=$prefix/lib/pkgconfig pkg-config --cflags --libs quorvst-render)
  # shellcheck disable=SC2086
  if gcc -std=c99 -Wall -Wextra -pedantic -Werror -x c tests/package/render_buffer.c $flags -lm \
    -o "$prefix/render_buffer"; then
    PATH=$prefix/bin:$PATH LD_LIBRARY_PATH=$prefix/lib expect_status 0 "$prefix/render_buffer" \
      "$example"
  else
    fail "the C program does not build against the installed render library"
  fi
fi
MANPATH=$prefix/share/man man -w quorvst64 quorvst32 quorvst-remote >/dev/null ||
  fail "man does not find the installed pages"

if [ $failures -gt 0 ]; then
  echo "install-check: $failures failures" >&2
  exit 1
fi
echo "install-check: all checks passed"
