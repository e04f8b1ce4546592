# What `cmake --install <build dir>` puts in place, below CMAKE_INSTALL_PREFIX as given at
# install time (/usr/local unless --prefix says otherwise):
#
#   bin/pellor                            the executable
#   share/man/man1/pellor.1               its man page, written by help2man from `pellor -h`
#   lib/systemd/system/pellor.service     the unit of ops/scripts/pellor.service, filled in
#   <etc>/pellor/pellor.env               the environment file (mode 0640); <etc> is /etc for
#                                         the prefix /usr, else <prefix>/etc
#   share/pellor/DEPLOYMENT.md            the deployment guide and the scripts archive, which a
#   share/pellor/scripts.zip              data root's docs/ops/ links to
#   share/doc/pellor/DEPLOYMENT.md        a link to the guide
#   lib/pellor/{backup,restore,health-check}.sh
#
# The unit runs the executable as the account "pellor" on the data root PELLOR_DATA_ROOT, in
# /var/lib so that systemd creates it as the unit's state directory. The account and the data
# root's docs/ and comments/ are the installer's: the Debian package (`make deb`,
# packaging/deb.sh) creates them in its maintainer scripts.
#
# Included from the top-level CMakeLists.txt after the pellor executable and ops/scripts.cmake.

include(GNUInstallDirs)
set(PELLOR_DATA_ROOT /var/lib/pellor CACHE PATH "data root of the installed unit (in /var/lib)")
if(NOT PELLOR_DATA_ROOT MATCHES "^/var/lib/[A-Za-z0-9._-]+$")
  message(FATAL_ERROR "PELLOR_DATA_ROOT must be a directory right below /var/lib")
endif()

install(TARGETS pellor RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(PROGRAMS ops/scripts/backup.sh ops/scripts/restore.sh ops/scripts/health-check.sh
        DESTINATION lib/pellor)
install(FILES data/docs/ops/DEPLOYMENT.md ${pellor_ops_zip_built} DESTINATION ${CMAKE_INSTALL_DATADIR}/pellor)

# The man page, from the usage text of the executable just built: run with an empty
# environment (the listing shows defaults taken from the environment) and found through PATH,
# so that the listing names "pellor" and not the build path.
find_program(PELLOR_HELP2MAN help2man)
if(PELLOR_HELP2MAN)
  execute_process(COMMAND git log -1 --format=%ct WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
                  OUTPUT_VARIABLE pellor_man_epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(NOT pellor_man_epoch MATCHES "^[0-9]+$")
    set(pellor_man_epoch 1735689600)
  endif()
  add_custom_command(
    OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/pellor.1
    COMMAND env -i PATH=$<TARGET_FILE_DIR:pellor>:/usr/bin:/bin LC_ALL=C.UTF-8 SOURCE_DATE_EPOCH=${pellor_man_epoch}
            ${PELLOR_HELP2MAN} --no-info --no-discard-stderr --help-option=-h
            --version-string=${PROJECT_VERSION}
            --include=${CMAKE_CURRENT_SOURCE_DIR}/packaging/pellor.h2m
            --output=${CMAKE_CURRENT_BINARY_DIR}/pellor.1 pellor
    DEPENDS pellor ${CMAKE_CURRENT_SOURCE_DIR}/packaging/pellor.h2m
    COMMENT "Writing the man page pellor.1 from pellor -h"
    VERBATIM)
  add_custom_target(pellor_man ALL DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/pellor.1)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/pellor.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
else()
  message(STATUS "help2man not found: no man page (scripts/bootstrap installs it)")
endif()

# The unit, the environment file and the guide's link depend on the prefix given at install
# time, so they are written then.
install(CODE "
  set(PELLOR_SOURCE_DIR \"${CMAKE_CURRENT_SOURCE_DIR}\")
  set(PELLOR_DATA_ROOT \"${PELLOR_DATA_ROOT}\")
  set(PELLOR_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
  set(PELLOR_DOCDIR \"${CMAKE_INSTALL_DATADIR}/doc/pellor\")
  set(PELLOR_GUIDE \"${CMAKE_INSTALL_DATADIR}/pellor/DEPLOYMENT.md\")
  set(PELLOR_MAN_PAGE \"${PELLOR_HELP2MAN}\")
  include(\"${CMAKE_CURRENT_SOURCE_DIR}/packaging/install-time.cmake\")
")

# `make deb`: the Debian package of this build, pellor_<version>_<arch>.deb in the build
# directory (packaging/deb.sh).
find_program(PELLOR_DPKG dpkg)
if(PELLOR_DPKG AND PELLOR_HELP2MAN)
  execute_process(COMMAND ${PELLOR_DPKG} --print-architecture OUTPUT_VARIABLE pellor_deb_arch
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  # Empty: deb.sh takes the one who builds it (DEBFULLNAME and DEBEMAIL, else git's identity).
  set(PELLOR_DEB_MAINTAINER "" CACHE STRING "Maintainer of the Debian package, NAME <ADDRESS>")
  if(PELLOR_DEB_MAINTAINER STREQUAL "pellor developers <pellor@localhost>")  # the old default
    set_property(CACHE PELLOR_DEB_MAINTAINER PROPERTY VALUE "")
  endif()
  set(pellor_deb_maintainer)
  if(PELLOR_DEB_MAINTAINER)
    set(pellor_deb_maintainer --maintainer "${PELLOR_DEB_MAINTAINER}")
  endif()
  add_custom_target(deb
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/packaging/deb.sh --build ${CMAKE_CURRENT_BINARY_DIR}
            --version ${PROJECT_VERSION} ${pellor_deb_maintainer}
            --out ${CMAKE_CURRENT_BINARY_DIR}/pellor_${PROJECT_VERSION}_${pellor_deb_arch}.deb
    COMMENT "Building the Debian package"
    VERBATIM USES_TERMINAL)
  add_dependencies(deb pellor pellor_man pellor_ops_scripts)

  # The package built from this build, installed into scratch roots and run.
  if(PELLOR_TESTS)
    add_test(NAME package
             COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/packaging/package_test.sh ${CMAKE_CURRENT_BINARY_DIR} ${PROJECT_VERSION})
    set_tests_properties(package PROPERTIES TIMEOUT 300)
  endif()
endif()
