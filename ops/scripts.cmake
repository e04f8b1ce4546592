# Builds the operations scripts archive, data/docs/ops/scripts.zip, from the sources in
# ops/scripts/ and the deployment guide, data/docs/ops/DEPLOYMENT.md: unpacked, it gives
# scripts/ and docs/ops/DEPLOYMENT.md, which is what the guide's install command
# (scripts/install.sh --docs ./docs) needs besides the executable. The service hands that file
# out at GET /api/ops/scripts; it is a build product, not a committed file.
#
# Included from the top-level CMakeLists.txt after the pellor executable is defined: the
# archive is part of the default build and of the executable's target, so `make run` and
# `make test` both bring it up to date.
#
# The archive depends only on the names and contents of the sources: they are packed from
# a staging copy in which every file has the same modification time (SOURCE_DATE_EPOCH when
# set, otherwise 2025-01-01T00:00:00Z, written as UTC) and a fixed mode (0755 for *.sh, 0644
# for the rest), in sorted order, without directory entries, owners or extra time fields.
# So a fresh checkout, another umask or a touched file gives the same bytes.
#
# Run as a script it has two modes:
#   cmake -DMODE=pack -DSRC=<ops dir> -DGUIDE=<DEPLOYMENT.md> -DSTAGE=<dir> -DOUT=<zip> [-DZIP=<zip program>] -P scripts.cmake
#     packs SRC/scripts/* and GUIDE (as docs/ops/DEPLOYMENT.md) as described above into OUT;
#   cmake -DSRC=<zip> -DDST=<path> -P scripts.cmake
#     installs SRC at DST when the contents differ, through a temporary file and a rename,
#     so that a running server or a parallel build never sees a half-written archive and an
#     unchanged archive keeps its time.

if(CMAKE_SCRIPT_MODE_FILE)
  if(MODE STREQUAL "pack")
    if(NOT "$ENV{SOURCE_DATE_EPOCH}" MATCHES "^[0-9]+$")
      set(ENV{SOURCE_DATE_EPOCH} 1735689600)  # 2025-01-01T00:00:00Z
    endif()
    set(epoch "$ENV{SOURCE_DATE_EPOCH}")
    string(TIMESTAMP date "%Y-%m-%d %H:%M:%S UTC" UTC)  # that instant: TIMESTAMP reads SOURCE_DATE_EPOCH
    file(GLOB names RELATIVE "${SRC}" "${SRC}/scripts/*")
    file(REMOVE_RECURSE "${STAGE}")
    file(MAKE_DIRECTORY "${STAGE}/scripts" "${STAGE}/docs/ops")
    foreach(name IN LISTS names)
      if(IS_DIRECTORY "${SRC}/${name}")
        message(FATAL_ERROR "ops/scripts holds a directory (${name}); only plain files are packed")
      endif()
      file(COPY_FILE "${SRC}/${name}" "${STAGE}/${name}")
    endforeach()
    file(COPY_FILE "${GUIDE}" "${STAGE}/docs/ops/DEPLOYMENT.md")
    list(APPEND names docs/ops/DEPLOYMENT.md)
    list(SORT names)
    foreach(name IN LISTS names)
      if(name MATCHES "\\.sh$")
        file(CHMOD "${STAGE}/${name}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                                  WORLD_READ WORLD_EXECUTE)
      else()
        file(CHMOD "${STAGE}/${name}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
      endif()
    endforeach()
    execute_process(COMMAND touch -d "@${epoch}" ${names} WORKING_DIRECTORY "${STAGE}" RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "could not set the times of the staged scripts (${rc})")
    endif()
    file(REMOVE "${OUT}")
    # Zip entries carry local time; UTC makes it the same everywhere.
    set(ENV{TZ} UTC)
    if(ZIP)
      # -X: no uid/gid or extended time fields; -D: no directory entries.
      execute_process(COMMAND "${ZIP}" -X -D -q "${OUT}" ${names} WORKING_DIRECTORY "${STAGE}" RESULT_VARIABLE rc)
      if(NOT rc EQUAL 0)
        message(FATAL_ERROR "zip failed (${rc})")
      endif()
    else()
      execute_process(COMMAND "${CMAKE_COMMAND}" -E tar cf "${OUT}" --format=zip "--mtime=${date}" ${names}
                      WORKING_DIRECTORY "${STAGE}" RESULT_VARIABLE rc)
      if(NOT rc EQUAL 0)
        message(FATAL_ERROR "packing with cmake -E tar failed (${rc})")
      endif()
    endif()
    return()
  endif()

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

file(GLOB pellor_ops_script_paths CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/ops/scripts/*)

set(pellor_ops_zip_built ${CMAKE_CURRENT_BINARY_DIR}/ops/scripts.zip)
set(pellor_ops_zip ${CMAKE_CURRENT_SOURCE_DIR}/data/docs/ops/scripts.zip)
set(pellor_ops_guide ${CMAKE_CURRENT_SOURCE_DIR}/data/docs/ops/DEPLOYMENT.md)

find_program(PELLOR_ZIP zip)

add_custom_command(
  OUTPUT ${pellor_ops_zip_built}
  COMMAND ${CMAKE_COMMAND} -DMODE=pack -DSRC=${CMAKE_CURRENT_SOURCE_DIR}/ops -DGUIDE=${pellor_ops_guide}
          -DSTAGE=${CMAKE_CURRENT_BINARY_DIR}/ops/stage -DOUT=${pellor_ops_zip_built}
          -DZIP=${PELLOR_ZIP} -P ${CMAKE_CURRENT_SOURCE_DIR}/ops/scripts.cmake
  DEPENDS ${pellor_ops_script_paths} ${pellor_ops_guide} ${CMAKE_CURRENT_SOURCE_DIR}/ops/scripts.cmake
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

# The scripts' own test: the archive is reproducible, and install, backup and restore refuse
# what they must refuse; and the unit's.
if(PELLOR_TESTS)
  add_test(NAME ops_scripts
           COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/ops/scripts_test.sh ${CMAKE_COMMAND}
                   ${CMAKE_CURRENT_SOURCE_DIR}/ops/scripts.cmake "${PELLOR_ZIP}")
  set_tests_properties(ops_scripts PROPERTIES TIMEOUT 120)
  # The unit's sandbox against what the executable really does (systemd-analyze, strace).
  add_test(NAME ops_unit
           COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/ops/unit_test.sh $<TARGET_FILE:pellor> $<TARGET_FILE:fake_orvane>)
  set_tests_properties(ops_unit PROPERTIES TIMEOUT 120)
endif()
