# The Debian package of an install under /usr: `cpack -G DEB` in the build
# tree (or scripts/package) makes ostrel_<version>_<arch>.deb from the same
# install rules as `cmake --install`, with its Depends worked out by
# dpkg-shlibdeps from the programs' shared libraries.
set(OSTREL_PACKAGE_DOC_DIR share/doc/ostrel)

# What Debian asks of every package's documentation folder: the copyright
# file and, for a package of its own upstream, changelog.gz compressed
# without a time stamp so that two builds give the same bytes.
set(ostrel_changelog ${PROJECT_BINARY_DIR}/debian/changelog)
string(TIMESTAMP ostrel_changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/changelog.in ${ostrel_changelog} @ONLY)
add_custom_command(
  OUTPUT ${ostrel_changelog}.gz
  COMMAND gzip -9nkf ${ostrel_changelog}
  DEPENDS ${ostrel_changelog}
  VERBATIM)
add_custom_target(ostrel_package_docs ALL DEPENDS ${ostrel_changelog}.gz)
install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/copyright ${ostrel_changelog}.gz
  DESTINATION ${OSTREL_PACKAGE_DOC_DIR})

# A stripped install (`cmake --install --strip`, the package) strips the
# runtime folder's programs too, and its manifest then names their new
# digests.
install(CODE "set(ostrel_strip \"${CMAKE_STRIP}\")")
install(CODE [[
  if(CMAKE_INSTALL_DO_STRIP AND ostrel_strip)
    set(ostrel_runtime "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/lib/ostrel/resources/runtime")
    file(READ "${ostrel_runtime}/manifest.json" ostrel_manifest)
    foreach(ostrel_program IN ITEMS node ostrel-native-host)
      set(ostrel_file "${ostrel_runtime}/${ostrel_program}")
      file(SHA256 "${ostrel_file}" ostrel_before)
      execute_process(COMMAND "${ostrel_strip}" "${ostrel_file}" RESULT_VARIABLE ostrel_stripped)
      if(NOT ostrel_stripped EQUAL 0)
        message(FATAL_ERROR "cannot strip ${ostrel_file}")
      endif()
      file(SHA256 "${ostrel_file}" ostrel_after)
      string(REPLACE "\"${ostrel_before}\"" "\"${ostrel_after}\"" ostrel_manifest
        "${ostrel_manifest}")
    endforeach()
    file(WRITE "${ostrel_runtime}/manifest.json.tmp" "${ostrel_manifest}")
    file(RENAME "${ostrel_runtime}/manifest.json.tmp" "${ostrel_runtime}/manifest.json")
  endif()
]])

# The runtime folder's node is the build machine's own, which may carry its
# zlib inside rather than use the system's.
install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/lintian-overrides DESTINATION share/lintian/overrides
  RENAME ostrel)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ostrel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Ostrel maintainers <maintainers@ostrel.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "desktop workspace for personal knowledge work")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES TRUE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION text)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "Ostrel keeps vaults of Markdown notes and other files as plain folders and
gives their documents stable identities, drafts, versions, a trash,
navigation order and typed properties, with a reader, search, datasets
and feeds beside them.")
# Folders the package owns alone; /usr, /usr/bin and the like belong to
# the system.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/package)
include(CPack)

# The package made and checked beside the other tests; then installed on
# this machine, run and removed (root only), alone, since an installed
# desktop entry and programs are visible to every other test.
set(ostrel_package_test ${PROJECT_SOURCE_DIR}/apps/desktop/tests/package_test.sh)
set(ostrel_package_test_dir ${PROJECT_BINARY_DIR}/package-test)
add_test(NAME ostrel_package_made
  COMMAND ${ostrel_package_test} made ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}
    ${ostrel_package_test_dir})
add_test(NAME ostrel_package
  COMMAND ${ostrel_package_test} installed ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}
    ${ostrel_package_test_dir})
# Packing, lintian and dpkg take minutes on a loaded machine: the bounds are
# for a hang only.
set_tests_properties(ostrel_package_made PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 3600
  FIXTURES_SETUP ostrel_deb)
set_tests_properties(ostrel_package PROPERTIES SKIP_RETURN_CODE 77 RUN_SERIAL TRUE TIMEOUT 3600
  FIXTURES_REQUIRED ostrel_deb)
