# Debian's hardening flags for a package build: the package preset includes this file at the end
# of the project() call (CMAKE_PROJECT_talmerex_INCLUDE), before any target is defined, so that
# the library and every program are compiled and linked with what dpkg-buildflags gives with all
# hardening features on (fortified functions, a stack protector, PIE, relro and bind-now), added
# to the flags the build has already. The preprocessor's flags go to the compiler: CMake reads
# no CPPFLAGS.
find_program(TALMEREX_DPKG_BUILDFLAGS dpkg-buildflags REQUIRED)
foreach(flags_and_variable CPPFLAGS:CMAKE_CXX_FLAGS CXXFLAGS:CMAKE_CXX_FLAGS
                           LDFLAGS:CMAKE_EXE_LINKER_FLAGS)
  string(REPLACE ":" ";" flags_and_variable ${flags_and_variable})
  list(GET flags_and_variable 0 flags)
  list(GET flags_and_variable 1 variable)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
            ${TALMEREX_DPKG_BUILDFLAGS} --get ${flags}
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    OUTPUT_VARIABLE value OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "dpkg-buildflags --get ${flags} failed")
  endif()
  string(APPEND ${variable} " ${value}")
endforeach()
message(STATUS "Debian's hardening flags: CMAKE_CXX_FLAGS ${CMAKE_CXX_FLAGS}; "
               "CMAKE_EXE_LINKER_FLAGS ${CMAKE_EXE_LINKER_FLAGS}")
