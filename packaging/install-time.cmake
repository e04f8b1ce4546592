# The part of `cmake --install` that depends on the prefix given at install time (included by
# the install rules of packaging/install.cmake, which set PELLOR_SOURCE_DIR, PELLOR_DATA_ROOT,
# PELLOR_BINDIR, PELLOR_DOCDIR, PELLOR_GUIDE and PELLOR_MAN_PAGE): the unit, filled in as
# install.sh fills it in but for Documentation=, the environment file, and the link from the
# documentation directory to the guide.

set(prefix "${CMAKE_INSTALL_PREFIX}")
if(prefix STREQUAL "/usr")
  set(etc "/etc")
else()
  set(etc "${prefix}/etc")
endif()
string(REGEX REPLACE "^/var/lib/" "" state_dir "${PELLOR_DATA_ROOT}")

file(READ "${PELLOR_SOURCE_DIR}/ops/scripts/pellor.service" unit)
# Documentation=: the man page (when help2man wrote one) and the guide in the shared data
# directory, which every account can read (the data root's copy is the service's alone).
set(documentation "file:${prefix}/${PELLOR_GUIDE}")
if(PELLOR_MAN_PAGE)
  set(documentation "man:pellor(1) ${documentation}")
endif()
foreach(pair "BINARY=${prefix}/${PELLOR_BINDIR}/pellor" "DATA_DIR=${PELLOR_DATA_ROOT}"
             "ENV_FILE=${etc}/pellor/pellor.env" "USER=pellor" "GROUP=pellor" "STATE_DIRECTORY=${state_dir}"
             "DOCUMENTATION=${documentation}")
  string(REGEX MATCH "^[A-Z_]+" key "${pair}")
  string(REGEX REPLACE "^[A-Z_]+=" "" value "${pair}")
  string(REPLACE "@${key}@" "${value}" unit "${unit}")
endforeach()
if(unit MATCHES "@[A-Z_]+@")
  message(FATAL_ERROR "the unit template holds a placeholder these install rules do not fill in")
endif()

set(unit_dir "$ENV{DESTDIR}${prefix}/lib/systemd/system")
message(STATUS "Installing: ${unit_dir}/pellor.service")
file(MAKE_DIRECTORY "${unit_dir}")
file(WRITE "${unit_dir}/pellor.service" "${unit}")
file(CHMOD "${unit_dir}/pellor.service" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# Kept when it exists: it may hold the sign-in client secret.
set(env_file "$ENV{DESTDIR}${etc}/pellor/pellor.env")
if(EXISTS "${env_file}")
  message(STATUS "Up-to-date (kept): ${env_file}")
else()
  message(STATUS "Installing: ${env_file}")
  file(MAKE_DIRECTORY "$ENV{DESTDIR}${etc}/pellor")
  file(COPY_FILE "${PELLOR_SOURCE_DIR}/ops/scripts/pellor.env" "${env_file}")
  file(CHMOD "${env_file}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)
endif()

set(doc_dir "$ENV{DESTDIR}${prefix}/${PELLOR_DOCDIR}")
message(STATUS "Installing: ${doc_dir}/DEPLOYMENT.md")
file(MAKE_DIRECTORY "${doc_dir}")
file(CREATE_LINK ../../pellor/DEPLOYMENT.md "${doc_dir}/DEPLOYMENT.md" SYMBOLIC)
