# Shared by scripts/setup.sh and scripts/test.sh: package installation and the builds.
# Sourced, not run.

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=$(nproc 2>/dev/null || echo 2)

# Installs the Debian packages of the arguments that are not installed yet (needs root).
install_missing() {
  local missing=()
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "== installing: ${missing[*]}"
  if [ "$(id -u)" != 0 ]; then
    echo "error: run as root to install ${missing[*]}" >&2
    return 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
}

# What building both programs and the clients needs (quorvst-process reads and writes
# sound files with libsndfile, MIDI files with libsmf; quorvst-scan writes JSON with
# nlohmann-json). ccache makes a developer's second build fast; the builds never depend on it.
# Ninja keeps both processors busy across the folders of the tree, where make waits at each.
build_packages=(cmake make ninja-build g++ g++-multilib qemu-user googletest pkg-config
  libsndfile1-dev libsmf-dev nlohmann-json3-dev ccache)
# The Python module (built for /usr/bin/python3) and what its tests use.
python_packages=(pybind11-dev python3-dev python3-numpy python3-pytest python3-psutil python3-dask
  python3-distributed)

# configure_and_build <dir> <targets...> [-- <cmake options...>]
configure_and_build() {
  local dir=$1
  shift
  local targets=() options=()
  while [ $# -gt 0 ] && [ "$1" != -- ]; do
    targets+=("$1")
    shift
  done
  [ "${1:-}" = -- ] && shift
  options=("$@")
  if command -v ccache >/dev/null; then
    options=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache "${options[@]}")
    # Depend mode: a miss costs no extra preprocessor run (the compiler's dependency file
    # names the headers), so a cold cache builds about as fast as no cache.
    export CCACHE_DEPEND=1
  fi
  # A new tree is built with Ninja; a tree configured before keeps its generator.
  if [ ! -f "$top/$dir/CMakeCache.txt" ] && command -v ninja >/dev/null; then
    options=(-G Ninja "${options[@]}")
  fi
  echo "== configuring $dir ${options[*]}"
  cmake -S "$top" -B "$top/$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${options[@]}" >/dev/null
  echo "== building $dir ${targets[*]:-all}"
  if [ ${#targets[@]} -gt 0 ]; then
    cmake --build "$top/$dir" -j"$jobs" --target "${targets[@]}"
  else
    cmake --build "$top/$dir" -j"$jobs"
  fi
}
