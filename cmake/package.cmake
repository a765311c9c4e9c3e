# What the install and the Debian package hold, included by the top CMakeLists.txt: the programs,
# their manual pages, the licence and the changelog, and the package made of them by CPack
# (`cmake --workflow --preset package`). Its relative paths are the top folder's: CMake reads an
# included file in the scope of the one that includes it.

# Installation. The programs of the set and their manual pages are lists, one entry each; a page
# goes into the section that its name ends in.
set(TALMEREX_PROGRAMS talmerex talmerex-checksum talmerex-apply talmerex-repair)
set(TALMEREX_MAN_PAGES man/talmerex.1 man/talmerex-checksum.1 man/talmerex-apply.1
                       man/talmerex-repair.1)

include(GNUInstallDirs)
install(TARGETS ${TALMEREX_PROGRAMS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# A stripped install (cmake --install --strip, and the package, whose files CPack strips) also
# drops the .comment and .note sections, as Debian's own packages do: they name the compilers
# and hold nothing that a run needs.
if(CMAKE_STRIP AND NOT MSVC AND NOT APPLE)
  foreach(program IN LISTS TALMEREX_PROGRAMS)
    set(installed "\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}")
    string(APPEND installed "/$<TARGET_FILE_NAME:${program}>")
    install(CODE "
      if(CMAKE_INSTALL_DO_STRIP)
        execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
                                \"${installed}\" RESULT_VARIABLE status)
        if(NOT status EQUAL 0)
          message(FATAL_ERROR \"${CMAKE_STRIP} failed on ${installed}\")
        endif()
      endif()")
  endforeach()
endif()

# The manual pages, compressed as Debian keeps its pages where gzip is at hand (-n: no name or
# time stamp, so that a file is the same in every build).
find_program(TALMEREX_GZIP gzip)
set(compressed_files)
foreach(page IN LISTS TALMEREX_MAN_PAGES)
  get_filename_component(name ${page} NAME)
  if(NOT name MATCHES "\\.([1-9])$")
    message(FATAL_ERROR "${page}: a manual page's name ends in its section, .1 to .9")
  endif()
  set(destination ${CMAKE_INSTALL_MANDIR}/man${CMAKE_MATCH_1})
  # A page signed with the tool's name and version (groff's mdoc footer) names the current one.
  file(STRINGS ${PROJECT_SOURCE_DIR}/${page} signature REGEX "^\\.ds doc-default-operating-system ")
  set(current ".ds doc-default-operating-system talmerex\\~${TALMEREX_VERSION_STRING}")
  if(signature AND NOT signature STREQUAL current)
    message(FATAL_ERROR "${page}: \"${signature}\" is not \"${current}\"")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${page})
  if(TALMEREX_GZIP)
    add_custom_command(OUTPUT man/${name}.gz
      COMMAND ${CMAKE_COMMAND} -E make_directory man
      COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/${page} man/${name}
      COMMAND ${TALMEREX_GZIP} -9nf man/${name}
      DEPENDS ${PROJECT_SOURCE_DIR}/${page}
      COMMENT "Compressing the manual page ${name}"
      VERBATIM)
    list(APPEND compressed_files man/${name}.gz)
    install(FILES ${CMAKE_CURRENT_BINARY_DIR}/man/${name}.gz DESTINATION ${destination})
  else()
    install(FILES ${page} DESTINATION ${destination})
  endif()
endforeach()

# The licence and the changelog go into share/doc/talmerex in the forms that Debian's tools read:
# the licence as a machine-readable copyright file (DEP-5) made from LICENSE, so that its text has
# one home, and package/changelog as the changelog of a package that is its own upstream, named
# changelog.gz (Debian's changelog.Debian.gz is for a package made from someone else's sources).
set(TALMEREX_MAINTAINER "talmerex developers <talmerex@talmerex.invalid>"
    CACHE STRING "Maintainer of the Debian package, as \"Name <address>\"")
file(READ ${PROJECT_SOURCE_DIR}/LICENSE license_text)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS LICENSE package/changelog)
if(NOT license_text MATCHES "Copyright \\(c\\) ([^\n]+)\n\n(Permission .*[^\n])\n*$")
  message(FATAL_ERROR "LICENSE: no copyright line followed by the permission notice")
endif()
set(TALMEREX_COPYRIGHT ${CMAKE_MATCH_1})
# A DEP-5 licence text is indented by one blank, with a lone dot for each empty line.
string(REPLACE "\n\n" "\n.\n" TALMEREX_LICENSE_PARAGRAPH "${CMAKE_MATCH_2}")
string(REPLACE "\n" "\n " TALMEREX_LICENSE_PARAGRAPH " ${TALMEREX_LICENSE_PARAGRAPH}")
configure_file(package/copyright.in copyright @ONLY)
# Debian takes a package's version from its changelog, so the changelog's latest entry must be
# the version that the tool prints.
file(STRINGS ${PROJECT_SOURCE_DIR}/package/changelog changelog_head LIMIT_COUNT 1)
string(FIND "${changelog_head}" "talmerex (${TALMEREX_VERSION_STRING}) " entry_at)
if(NOT entry_at EQUAL 0)
  message(FATAL_ERROR "package/changelog: its first entry is not for version "
                      "${TALMEREX_VERSION_STRING}, the tool's: add one")
endif()
set(changelog ${PROJECT_SOURCE_DIR}/package/changelog)
if(TALMEREX_GZIP)
  add_custom_command(OUTPUT changelog.gz
    COMMAND ${CMAKE_COMMAND} -E copy ${changelog} changelog
    COMMAND ${TALMEREX_GZIP} -9nf changelog
    DEPENDS ${changelog}
    COMMENT "Compressing the changelog"
    VERBATIM)
  list(APPEND compressed_files changelog.gz)
  set(changelog ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz)
endif()
add_custom_target(compressed_files ALL DEPENDS ${compressed_files})
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/copyright ${changelog}
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

# A Debian package of what is installed, made by `cmake --workflow --preset package`, which
# builds the programs alone with Debian's hardening flags (cmake/debian-buildflags.cmake) in
# build/package: talmerex_VERSION_ARCH.deb, its dependencies taken from the programs by
# dpkg-shlibdeps (package dpkg-dev). Its version is the tool's own string, which Debian takes as
# it stands and sorts after 0.91 (a pre-release of 0.91 would be spelt 0.91~b).
set(CPACK_PACKAGE_NAME talmerex)
set(CPACK_PACKAGE_VERSION ${TALMEREX_VERSION_STRING})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "file-repair tool set that moves only the damaged blocks")
# The description's lines stay within the 80 columns that Debian's tools show.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "These programs repair a damaged copy of a file from its intact original by"
  "moving no more bytes than the blocks that differ. talmerex-checksum writes"
  "the checksum of every block of the damaged copy into a checksum file."
  "talmerex runs where the original lies, compares every block of the original"
  "with the checksum stored for the copy, and writes each block that differs,"
  "with its offset, into a parts file. talmerex-apply checks the parts file and"
  "writes its blocks into the copy in place. talmerex-repair does the whole"
  "repair in one command, locally or over ssh, and proves it with a strong hash.")
set(CPACK_PACKAGE_CONTACT ${TALMEREX_MAINTAINER})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
