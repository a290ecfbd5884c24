# What an install and the packages must hold, relative to the prefix. Sourced, not run.

# has_process <tree>: whether the tree defines the quorvst-process target.
has_process() {
  [ -n "$(find "$1" -maxdepth 3 -type d -name quorvst-process.dir -print -quit 2>/dev/null)" ]
}

# python_module <tree>: the file name of the tree's built Python extension, or nothing.
python_module() {
  local found
  found=$(find "$1/python/quorvst" -maxdepth 1 -name '_quorvst*.so' -print -quit 2>/dev/null)
  [ -n "$found" ] && basename "$found"
}

# has_scan <tree>: whether the tree defines the quorvst-scan target.
has_scan() {
  [ -n "$(find "$1" -maxdepth 3 -type d -name quorvst-scan.dir -print -quit 2>/dev/null)" ]
}

# installed_files x64|i386 <tree>: the files and links a full install of the tree makes.
installed_files() {
  if [ "$1" = x64 ]; then
    local module
    module=$(python_module "$2" || true)
    if [ -n "$module" ]; then
      printf 'lib/python3/dist-packages/quorvst/%s\n' __init__.py _paths.py "$module"
    fi
    printf '%s\n' bin/quorvst64 bin/quorvst-remote \
      share/man/man1/quorvst.1.gz share/man/man1/quorvst64.1.gz share/man/man1/quorvst-remote.1.gz \
      share/bash-completion/completions/quorvst64 share/bash-completion/completions/quorvst-remote
    documentation_files
    [ -e "$2/src/libquorvst-render.so.0" ] && library_files lib
    if has_process "$2"; then
      printf '%s\n' bin/quorvst-process share/man/man1/quorvst-process.1.gz \
        share/bash-completion/completions/quorvst-process
    fi
    if has_scan "$2"; then
      printf '%s\n' bin/quorvst-scan share/man/man1/quorvst-scan.1.gz \
        share/bash-completion/completions/quorvst-scan
    fi
  else
    printf '%s\n' bin/quorvst32 share/man/man1/quorvst32.1.gz \
      share/bash-completion/completions/quorvst32
  fi
}

# documentation_files: the README and every page of docs/ as the x64 tree installs them,
# relative to the prefix.
documentation_files() {
  local page
  echo share/doc/quorvst/README.md
  for page in "$top"/docs/*.md "$top"/docs/*.xsd; do
    echo "share/doc/quorvst/docs/${page##*/}"
  done
}

# library_files: what the x64 tree installs of the render library (library, header, links,
# pkg-config file), relative to the prefix, with its GNU libdir.
library_files() {
  local libdir=$1
  printf '%s\n' "$libdir/libquorvst-render.so.0.1.0" "$libdir/libquorvst-render.so.0" \
    "$libdir/libquorvst-render.so" "$libdir/pkgconfig/quorvst-render.pc" \
    include/quorvst/render.h
}

# library_packaged_files runtime|dev: the files and links of a render library package.
library_packaged_files() {
  local lib=usr/lib/x86_64-linux-gnu package=libquorvst-render0
  if [ "$1" = runtime ]; then
    printf '%s\n' "$lib/libquorvst-render.so.0.1.0" "$lib/libquorvst-render.so.0"
  else
    package=libquorvst-render-dev
    printf '%s\n' "$lib/libquorvst-render.so" "$lib/pkgconfig/quorvst-render.pc" \
      usr/include/quorvst/render.h
  fi
  printf '%s\n' "usr/share/doc/$package/copyright" "usr/share/doc/$package/changelog.gz"
}

# packaged_files x64|i386 <tree>: the files and links of the tree's package, below usr/.
packaged_files() {
  local package=quorvst
  [ "$1" = i386 ] && package=quorvst32
  {
    # The Python module is installed by cmake --install but not packaged; the render library
    # has packages of its own.
    installed_files "$@" | grep -v -e '^lib/python3/' -e 'quorvst-render' -e '^include/'
    printf '%s\n' "share/doc/$package/copyright" "share/doc/$package/changelog.gz"
  } | sed 's|^|usr/|'
}

# files_below <dir>: every file and link below dir, relative, sorted.
files_below() {
  (cd "$1" && find . \( -type f -o -type l \) | sed 's|^\./||' | LC_ALL=C sort)
}
