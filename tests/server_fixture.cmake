# The catalogue server as a ctest fixture ("catalogue_server"): started in the
# background on a free loopback port before the tests that require it, stopped
# after them. Its base URL ("http://127.0.0.1:PORT") is in
# ${KELVA_SERVER_ADDRESS_FILE}; tests get the file's name in the environment
# variable KELVA_TEST_SERVER_ADDR_FILE (Windows tests under wine read it
# through the Z: drive, which wine maps to "/").
#
# The server is always the native program: in the cross build it comes from
# the native build folder named by KELVA_HOST_TOOLS_DIR, and without that the
# fixture and the tests that need it are not defined. The fixture runs through
# sh, never through the cross build's emulator.
#
# kelva_http_tests: the HTTP client over the real backend against the server.

set(KELVA_HOST_TOOLS_DIR "" CACHE PATH
  "Native build folder whose kelva-catalogue-server serves the cross build's tests")

file(GLOB kelva_http_test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/http/*.cpp)
add_executable(kelva_http_tests ${kelva_http_test_sources})
target_include_directories(kelva_http_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(kelva_http_tests PRIVATE kelva_common kelva_testsupport kelva_platform gmock gtest_main)

set(kelva_server_program "")
if(WIN32 OR CMAKE_CROSSCOMPILING)
  if(KELVA_HOST_TOOLS_DIR)
    set(kelva_server_program ${KELVA_HOST_TOOLS_DIR}/tools/catalogue-server/kelva-catalogue-server)
  else()
    message(STATUS "KELVA_HOST_TOOLS_DIR is not set: the catalogue server fixture and the HTTP tests "
                   "against it are not defined in this build")
  endif()
elseif(TARGET kelva-catalogue-server)
  set(kelva_server_program $<TARGET_FILE:kelva-catalogue-server>)
endif()

if(kelva_server_program)
  set(kelva_server_dir ${CMAKE_CURRENT_BINARY_DIR}/catalogue-server)
  set(KELVA_SERVER_ADDRESS_FILE ${kelva_server_dir}/address)
  if(WIN32)
    set(kelva_server_address_for_tests "Z:${KELVA_SERVER_ADDRESS_FILE}")
  else()
    set(kelva_server_address_for_tests "${KELVA_SERVER_ADDRESS_FILE}")
  endif()

  add_test(NAME catalogue_server.start
    COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/http/server_fixture.sh start ${kelva_server_program} ${kelva_server_dir})
  set_tests_properties(catalogue_server.start PROPERTIES FIXTURES_SETUP catalogue_server TIMEOUT 60)
  add_test(NAME catalogue_server.stop
    COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/http/server_fixture.sh stop ${kelva_server_dir})
  set_tests_properties(catalogue_server.stop PROPERTIES FIXTURES_CLEANUP catalogue_server TIMEOUT 60)

  gtest_discover_tests(kelva_http_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120 TEST_PREFIX "http."
    PROPERTIES FIXTURES_REQUIRED catalogue_server
               ENVIRONMENT "KELVA_TEST_SERVER_ADDR_FILE=${kelva_server_address_for_tests}")
endif()
