# Debian packages through CPack: the x64 tree makes `quorvst` (amd64), the i386 tree makes
# `quorvst32` (i386). Each holds the tree's "programs" and "debian" install components, never
# the example plug-in. scripts/package.sh builds, checks and lists them.
# QUORVST_PACKAGE_VERSION comes from cmake/Version.cmake (the changelog's top entry).

set(QUORVST_PACKAGE_MAINTAINER "quorvst maintainers <maintainers@quorvst.example>"
  CACHE STRING "Maintainer field of the Debian packages")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${QUORVST_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${QUORVST_PACKAGE_VERSION})
set(CPACK_PACKAGE_CONTACT ${QUORVST_PACKAGE_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_CMAKE_PROJECTS
  "${CMAKE_BINARY_DIR};quorvst;programs;/"
  "${CMAKE_BINARY_DIR};quorvst;debian;/")
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR}/packages)

set(CPACK_DEBIAN_PACKAGE_NAME ${QUORVST_PACKAGE_NAME})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_VERSION ${QUORVST_PACKAGE_VERSION})
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
if(QUORVST_BITS EQUAL 64)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "command-line host for one VST 2 audio plug-in
quorvst64 loads one VST 2 plug-in and streams raw audio through it,
describes it as XML, checks it, or serves it as a remote instance over a
binary protocol on its standard input and output; an audio editor starts
it as a child process.
.
The package also holds quorvst-remote, which drives a served plug-in from
the command line, quorvst-process, which renders sound files through a
chain of 32- and 64-bit plug-ins, quorvst-scan, which finds, describes
and lists the plug-ins of the machine, the manual pages and bash
completions.
The 32-bit program is in the package quorvst32.")
else()
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE i386)
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "command-line host for one 32-bit VST 2 audio plug-in
quorvst32 is the i386 build of quorvst64: it loads one 32-bit VST 2
plug-in and streams raw audio through it, describes it as XML, checks it,
or serves it as a remote instance over a binary protocol on its standard
input and output.
.
It installs beside the amd64 package quorvst, which holds quorvst64 and
the clients.")
  # dpkg-shlibdeps finds this tree's libraries in the multilib packages (/usr/lib32); their
  # i386 counterparts have the same versions and symbols, so it runs at package time and the
  # names are mapped.
  set(QUORVST_SHLIBDEPS_BINARY "$<TARGET_FILE:${QUORVST_PROGRAM}>")
  set(QUORVST_SHLIBDEPS_DIR ${CMAKE_BINARY_DIR}/_CPack_Packages/shlibdeps)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/CPackProjectConfig.cmake.in
    ${CMAKE_BINARY_DIR}/CPackProjectConfig.cmake.gen @ONLY)
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/CPackProjectConfig.cmake
    INPUT ${CMAKE_BINARY_DIR}/CPackProjectConfig.cmake.gen)
  set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/CPackProjectConfig.cmake)
endif()

include(CPack)
