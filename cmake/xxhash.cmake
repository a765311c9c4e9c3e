# talmerex_xxhash: the strong hash of whole files, XXH3-128 of xxHash (Debian's libxxhash-dev), as
# an INTERFACE target to link. It is used in its header-only form (XXH_INLINE_ALL, set by the
# target): the functions are compiled into the code that calls them, so that no build needs the
# library of its target. A 32-bit build finds no i386 libxxhash, and the cross builds (Windows,
# arm64, s390x) no library of theirs; the one header serves them all.
#
# The header is the host's /usr/include/xxhash.h (or TALMEREX_XXHASH_HEADER). A cross build must
# not see the host's other headers, so the include path gets a folder of the build's own that
# holds a copy of that one file, as a system folder: the project's warning flags judge only its
# own code.
#
#   include(${PROJECT_SOURCE_DIR}/cmake/xxhash.cmake)   # in the CMakeLists.txt that needs it
#   target_link_libraries(PROGRAM PRIVATE talmerex_xxhash)
#   #include <xxhash.h>   // then XXH3_128bits(data, size), XXH3_128bits_update(...) and so on
#
# `xxhsum -H2 FILE` (-H128) prints the same 128-bit value as XXH3_128bits, high half first; note
# that `xxhsum -H3` is XXH3's 64-bit form.
include_guard(GLOBAL)

find_file(TALMEREX_XXHASH_HEADER xxhash.h
          PATHS /usr/include /usr/local/include
          NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH
          DOC "xxHash's header xxhash.h (Debian: libxxhash-dev)")
if(NOT TALMEREX_XXHASH_HEADER)
  message(FATAL_ERROR "No xxhash.h: install libxxhash-dev, or set TALMEREX_XXHASH_HEADER to it")
endif()
file(STRINGS ${TALMEREX_XXHASH_HEADER} xxhash_version_lines
     REGEX "^#define XXH_VERSION_(MAJOR|MINOR|RELEASE) +[0-9]+")
set(xxhash_version)
foreach(part MAJOR MINOR RELEASE)
  foreach(line IN LISTS xxhash_version_lines)
    if(line MATCHES "^#define XXH_VERSION_${part} +([0-9]+)")
      list(APPEND xxhash_version ${CMAKE_MATCH_1})
    endif()
  endforeach()
endforeach()
list(JOIN xxhash_version "." xxhash_version)
# XXH3 and its 128-bit form are stable, and their results fixed, from 0.8.0 on.
if(xxhash_version VERSION_LESS 0.8.0)
  message(FATAL_ERROR "${TALMEREX_XXHASH_HEADER} is xxHash ${xxhash_version}; XXH3-128 needs "
                      "0.8.0 or later")
endif()

set(xxhash_include ${CMAKE_BINARY_DIR}/xxhash-include)
configure_file(${TALMEREX_XXHASH_HEADER} ${xxhash_include}/xxhash.h COPYONLY)
add_library(talmerex_xxhash INTERFACE)
target_include_directories(talmerex_xxhash SYSTEM INTERFACE ${xxhash_include})
target_compile_definitions(talmerex_xxhash INTERFACE XXH_INLINE_ALL)
message(STATUS "xxHash ${xxhash_version}, header-only, from ${TALMEREX_XXHASH_HEADER}")
