# The generated source behind buildinfo.hpp: the project version plus the git revision.
#
# Included from the top-level CMakeLists.txt, it defines the library pellor_buildinfo. Its one
# source is written at every build by this file run as a script, but only when the text
# changes, so an unchanged revision rebuilds nothing and a new one recompiles one small file.
#
# Run as a script:
#   cmake -DVERSION=<x.y.z> -DSOURCE_DIR=<checkout> -DTEMPLATE=<buildinfo.cpp.in> -DOUT=<cpp> -P buildinfo.cmake

if(CMAKE_SCRIPT_MODE_FILE)
  set(revision "")
  find_program(GIT git)
  if(GIT)
    execute_process(COMMAND "${GIT}" -C "${SOURCE_DIR}" rev-parse --short=8 HEAD
                    OUTPUT_VARIABLE rev RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(rc EQUAL 0 AND rev MATCHES "^[0-9a-f]+$")
      set(revision "+g${rev}")
      # --no-optional-locks: never take the index lock from under a git command running beside
      # the build.
      execute_process(COMMAND "${GIT}" --no-optional-locks -C "${SOURCE_DIR}" diff --quiet HEAD --
                      RESULT_VARIABLE dirty OUTPUT_QUIET ERROR_QUIET)
      if(dirty EQUAL 1)
        string(APPEND revision ".dirty")
      endif()
    endif()
  endif()
  set(PELLOR_VERSION_TEXT "${VERSION}${revision}")
  configure_file("${TEMPLATE}" "${OUT}" @ONLY)  # leaves an unchanged file alone
  return()
endif()

set(_buildinfo_src ${CMAKE_CURRENT_BINARY_DIR}/generated/buildinfo.cpp)
add_custom_target(pellor_buildinfo_source
  COMMAND ${CMAKE_COMMAND} -DVERSION=${PROJECT_VERSION} -DSOURCE_DIR=${CMAKE_CURRENT_SOURCE_DIR}
          -DTEMPLATE=${CMAKE_CURRENT_LIST_DIR}/buildinfo.cpp.in -DOUT=${_buildinfo_src}
          -P ${CMAKE_CURRENT_LIST_FILE}
  BYPRODUCTS ${_buildinfo_src}
  VERBATIM)
add_library(pellor_buildinfo STATIC ${_buildinfo_src})
add_dependencies(pellor_buildinfo pellor_buildinfo_source)
target_include_directories(pellor_buildinfo PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/backend)
