# What an install and the packages must hold, relative to the prefix. Sourced, not run.

# has_process <tree>: whether the tree defines the quorvst-process target.
has_process() {
  [ -n "$(find "$1" -maxdepth 3 -type d -name quorvst-process.dir -print -quit 2>/dev/null)" ]
}

# installed_files x64|i386 <tree>: the files and links a full install of the tree makes.
installed_files() {
  if [ "$1" = x64 ]; then
    printf '%s\n' bin/quorvst64 bin/quorvst-remote \
      share/man/man1/quorvst.1.gz share/man/man1/quorvst64.1.gz share/man/man1/quorvst-remote.1.gz \
      share/bash-completion/completions/quorvst64 share/bash-completion/completions/quorvst-remote
    [ -e "$2/src/libquorvst-render.so.0" ] && library_files lib
    if has_process "$2"; then
      printf '%s\n' bin/quorvst-process share/man/man1/quorvst-process.1.gz \
        share/bash-completion/completions/quorvst-process
    fi
  else
    printf '%s\n' bin/quorvst32 share/man/man1/quorvst32.1.gz \
      share/bash-completion/completions/quorvst32
  fi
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
    # The render library has packages of its own.
    installed_files "$@" | grep -v -e 'quorvst-render' -e '^include/'
    printf '%s\n' "share/doc/$package/copyright" "share/doc/$package/changelog.gz"
  } | sed 's|^|usr/|'
}

# files_below <dir>: every file and link below dir, relative, sorted.
files_below() {
  (cd "$1" && find . \( -type f -o -type l \) | sed 's|^\./||' | LC_ALL=C sort)
}
