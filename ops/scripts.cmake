# Builds the operations scripts archive, data/docs/ops/scripts.zip, from the sources in
# ops/scripts/. The service hands that file out at GET /api/ops/scripts; it is a build
# product, not a committed file.
#
# Included from the top-level CMakeLists.txt after the pellor executable is defined: the
# archive is part of the default build and of the executable's target, so `make run` and
# `make test` both bring it up to date.
#
# Run as a script (cmake -DSRC=... -DDST=... -P scripts.cmake) it installs SRC at DST when
# the contents differ, through a temporary file and a rename, so that a running server or a
# parallel build never sees a half-written archive and an unchanged archive keeps its time.

if(CMAKE_SCRIPT_MODE_FILE)
  if(EXISTS "${DST}")
    file(SHA256 "${SRC}" new_hash)
    file(SHA256 "${DST}" old_hash)
    if(new_hash STREQUAL old_hash)
      return()
    endif()
  endif()
  string(RANDOM LENGTH 8 suffix)
  get_filename_component(dst_dir "${DST}" DIRECTORY)
  file(MAKE_DIRECTORY "${dst_dir}")
  set(tmp "${DST}.tmp-${suffix}")
  file(COPY_FILE "${SRC}" "${tmp}")
  file(RENAME "${tmp}" "${DST}")
  return()
endif()

file(GLOB pellor_ops_scripts CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}/ops
     ${CMAKE_CURRENT_SOURCE_DIR}/ops/scripts/*)
list(SORT pellor_ops_scripts)
list(TRANSFORM pellor_ops_scripts PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/ops/ OUTPUT_VARIABLE pellor_ops_script_paths)

set(pellor_ops_zip_built ${CMAKE_CURRENT_BINARY_DIR}/ops/scripts.zip)
set(pellor_ops_zip ${CMAKE_CURRENT_SOURCE_DIR}/data/docs/ops/scripts.zip)

find_program(PELLOR_ZIP zip)
if(PELLOR_ZIP)
  # -X leaves out uid/gid and extended time fields; Unix permissions (the scripts' execute
  # bits) are kept.
  set(pellor_zip_command ${PELLOR_ZIP} -X -q ${pellor_ops_zip_built} ${pellor_ops_scripts})
else()
  set(pellor_zip_command ${CMAKE_COMMAND} -E tar cf ${pellor_ops_zip_built} --format=zip ${pellor_ops_scripts})
endif()

add_custom_command(
  OUTPUT ${pellor_ops_zip_built}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/ops
  COMMAND ${CMAKE_COMMAND} -E rm -f ${pellor_ops_zip_built}
  COMMAND ${pellor_zip_command}
  DEPENDS ${pellor_ops_script_paths} ${CMAKE_CURRENT_SOURCE_DIR}/ops/scripts.cmake
  WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/ops
  COMMENT "Packing ops/scripts into scripts.zip"
  VERBATIM)

# Runs on every build (a cheap hash comparison), so a removed or changed copy in data/ is
# put back too.
add_custom_target(pellor_ops_scripts ALL
  COMMAND ${CMAKE_COMMAND} -DSRC=${pellor_ops_zip_built} -DDST=${pellor_ops_zip}
          -P ${CMAKE_CURRENT_SOURCE_DIR}/ops/scripts.cmake
  DEPENDS ${pellor_ops_zip_built}
  COMMENT "Checking data/docs/ops/scripts.zip"
  VERBATIM)
add_dependencies(pellor pellor_ops_scripts)
