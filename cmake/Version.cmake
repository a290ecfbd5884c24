# The package version: the top entry of packaging/changelog. The packages carry it and the
# programs that report a version compile it in.
file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/changelog _quorvst_changelog_head LIMIT_COUNT 1)
if(NOT _quorvst_changelog_head MATCHES "^quorvst \\(([^)]+)\\)")
  message(FATAL_ERROR "packaging/changelog: first line names no version")
endif()
set(QUORVST_PACKAGE_VERSION ${CMAKE_MATCH_1})
# Reconfigure when a new entry is added.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/packaging/changelog)
