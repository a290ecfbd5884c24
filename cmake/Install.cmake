# Install rules. The x64 tree installs quorvst64, the clients, their manual pages, bash
# completions and the documentation; the i386 tree installs quorvst32 with its own page and completion, so both trees
# can install into one prefix (and their packages side by side) without sharing a file.
# Tests, fixtures and benchmarks have no install rules.
include(GNUInstallDirs)

option(QUORVST_INSTALL_EXAMPLE "Install the example plug-in under <libdir>/vst" OFF)

set(QUORVST_MAN1_DIR ${CMAKE_INSTALL_MANDIR}/man1)
set(QUORVST_COMPLETION_DIR ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
set(QUORVST_GENERATED_DIR ${CMAKE_BINARY_DIR}/install)
file(MAKE_DIRECTORY ${QUORVST_GENERATED_DIR})

# Pages and changelogs are installed compressed (gzip -9n: reproducible, as Debian wants them).
set(QUORVST_COMPRESSED_FILES)
function(quorvst_compress source name)
  set(output ${QUORVST_GENERATED_DIR}/${name}.gz)
  add_custom_command(OUTPUT ${output}
    COMMAND sh -c "gzip -9n -c \"$0\" > \"$1\"" ${source} ${output}
    DEPENDS ${source} VERBATIM)
  set(QUORVST_COMPRESSED_FILES ${QUORVST_COMPRESSED_FILES} ${output} PARENT_SCOPE)
endfunction()

# The programs that exist in this tree; quorvst-process and quorvst-scan are optional (they
# need libsndfile and nlohmann-json).
set(QUORVST_INSTALLED_PROGRAMS ${QUORVST_PROGRAM})
if(QUORVST_BITS EQUAL 64)
  foreach(tool quorvst-remote quorvst-process quorvst-scan)
    if(TARGET ${tool})
      list(APPEND QUORVST_INSTALLED_PROGRAMS ${tool})
    endif()
  endforeach()
endif()
install(TARGETS ${QUORVST_INSTALLED_PROGRAMS}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT programs)

# quorvst(1) covers both programs: the x64 tree installs it with a quorvst64 link, the i386
# tree installs the same page as quorvst32(1) so that its package stands alone.
if(QUORVST_BITS EQUAL 64)
  quorvst_compress(${PROJECT_SOURCE_DIR}/man/quorvst.1 quorvst.1)
  file(CREATE_LINK quorvst.1.gz ${QUORVST_GENERATED_DIR}/quorvst64.1.gz SYMBOLIC)
  install(FILES ${QUORVST_GENERATED_DIR}/quorvst.1.gz ${QUORVST_GENERATED_DIR}/quorvst64.1.gz
    DESTINATION ${QUORVST_MAN1_DIR} COMPONENT programs)
  install(FILES ${PROJECT_SOURCE_DIR}/completion/quorvst
    DESTINATION ${QUORVST_COMPLETION_DIR} RENAME quorvst64 COMPONENT programs)
  foreach(tool quorvst-remote quorvst-process quorvst-scan)
    if(TARGET ${tool} AND EXISTS ${PROJECT_SOURCE_DIR}/man/${tool}.1)
      quorvst_compress(${PROJECT_SOURCE_DIR}/man/${tool}.1 ${tool}.1)
      install(FILES ${QUORVST_GENERATED_DIR}/${tool}.1.gz
        DESTINATION ${QUORVST_MAN1_DIR} COMPONENT programs)
      install(FILES ${PROJECT_SOURCE_DIR}/completion/${tool}
        DESTINATION ${QUORVST_COMPLETION_DIR} COMPONENT programs)
    endif()
  endforeach()
else()
  quorvst_compress(${PROJECT_SOURCE_DIR}/man/quorvst.1 ${QUORVST_PROGRAM}.1)
  install(FILES ${QUORVST_GENERATED_DIR}/${QUORVST_PROGRAM}.1.gz
    DESTINATION ${QUORVST_MAN1_DIR} COMPONENT programs)
  install(FILES ${PROJECT_SOURCE_DIR}/completion/quorvst
    DESTINATION ${QUORVST_COMPLETION_DIR} RENAME ${QUORVST_PROGRAM} COMPONENT programs)
endif()

# The example plug-in is part of a full install only when asked for; the test command installs
# it alone with `cmake --install <tree> --component example`. Outside /usr both trees have the
# same libdir, so the i386 copy gets a name of its own.
if(TARGET quorvst_example_gain)
  if(QUORVST_INSTALL_EXAMPLE)
    set(_quorvst_example_scope "")
  else()
    set(_quorvst_example_scope EXCLUDE_FROM_ALL)
  endif()
  if(QUORVST_BITS EQUAL 64)
    set(_quorvst_example_name quorvst-example-gain.so)
  else()
    set(_quorvst_example_name quorvst-example-gain32.so)
  endif()
  install(FILES $<TARGET_FILE:quorvst_example_gain>
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/vst RENAME ${_quorvst_example_name}
    COMPONENT example ${_quorvst_example_scope})
endif()

# The Debian package's own documents, installed only by the package step (component debian).
if(QUORVST_BITS EQUAL 64)
  set(QUORVST_PACKAGE_NAME quorvst)
else()
  set(QUORVST_PACKAGE_NAME quorvst32)
endif()
quorvst_compress(${PROJECT_SOURCE_DIR}/packaging/changelog changelog)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${QUORVST_GENERATED_DIR}/changelog.gz
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${QUORVST_PACKAGE_NAME}
  COMPONENT debian EXCLUDE_FROM_ALL)

# The README and the pages of docs/ go with the x64 programs, laid out as in the source so
# that the links between them work. They stay uncompressed for the same reason.
if(QUORVST_BITS EQUAL 64)
  file(GLOB QUORVST_DOCS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/*.md
    ${PROJECT_SOURCE_DIR}/docs/*.xsd)
  install(FILES ${PROJECT_SOURCE_DIR}/README.md
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${QUORVST_PACKAGE_NAME} COMPONENT programs)
  install(FILES ${QUORVST_DOCS}
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${QUORVST_PACKAGE_NAME}/docs COMPONENT programs)
endif()

# The render library for other programs: the shared library (component library), its C
# header as <quorvst/render.h> and a pkg-config file whose prefix is found from where it
# lies, so that any install prefix works (component development).
if(TARGET quorvst_render_shared)
  install(TARGETS quorvst_render_shared
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library
    NAMELINK_COMPONENT development)
  install(FILES ${PROJECT_SOURCE_DIR}/src/render/render.h
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quorvst COMPONENT development)
  file(RELATIVE_PATH _quorvst_pc_up /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
  set(PC_PREFIX "\${pcfiledir}/${_quorvst_pc_up}")
  string(REGEX REPLACE "/$" "" PC_PREFIX "${PC_PREFIX}")
  set(PC_LIBDIR ${CMAKE_INSTALL_LIBDIR})
  configure_file(${PROJECT_SOURCE_DIR}/packaging/quorvst-render.pc.in
    ${QUORVST_GENERATED_DIR}/quorvst-render.pc @ONLY)
  install(FILES ${QUORVST_GENERATED_DIR}/quorvst-render.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)
endif()

add_custom_target(quorvst_install_files ALL DEPENDS ${QUORVST_COMPRESSED_FILES})

include(${CMAKE_CURRENT_LIST_DIR}/Packaging.cmake)
