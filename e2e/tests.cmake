# The web client's tests, run by ctest beside the server's: its unit tests (Vitest in web/),
# the check that its API types are what backend/router/openapi.json gives (web/tools), and one
# browser test per e2e/*.test.ts file, each against the real executable of this build
# with Debian's chromium. Screenshots land in <build>/screenshots.
#
# Needs npm and a built client (web/dist); `make test` provides both. Without them (cmake run
# by hand on a machine without Node) the tests are left out.

# build/node: the Node.js and npm that scripts/bootstrap installs where the system's are too old.
find_program(PELLOR_NPM npm HINTS "${CMAKE_CURRENT_SOURCE_DIR}/build/node/bin")
if(NOT PELLOR_NPM)
  message(STATUS "npm not found: the web client's tests are left out")
  return()
endif()

add_test(NAME web_unit COMMAND "${PELLOR_NPM}" test --silent WORKING_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}/web")
set_tests_properties(web_unit PROPERTIES TIMEOUT 300)
add_test(NAME web_api_types COMMAND "${PELLOR_NPM}" run --silent check-api-types
         WORKING_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}/web/tools")
set_tests_properties(web_api_types PROPERTIES TIMEOUT 120)

if(NOT EXISTS "${PELLOR_WEB_DIST}/index.html")
  message(STATUS "no ${PELLOR_WEB_DIST}/index.html: the browser tests are left out")
  return()
endif()

file(GLOB e2e_tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/e2e/*.test.ts")
foreach(file ${e2e_tests})
  get_filename_component(name "${file}" NAME)
  string(REGEX REPLACE "\\.test\\.ts$" "" name "${name}")
  add_test(NAME e2e_${name}
           COMMAND "${PELLOR_NPM}" test --silent -- "${name}.test.ts"
           WORKING_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}/e2e")
  set_tests_properties(e2e_${name} PROPERTIES
    TIMEOUT 600
    ENVIRONMENT "PELLOR_BINARY=$<TARGET_FILE:pellor>;FAKE_ORVANE=$<TARGET_FILE:fake_orvane>;SCREENSHOT_DIR=${CMAKE_BINARY_DIR}/screenshots")
endforeach()
