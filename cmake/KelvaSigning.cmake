# The publisher pinned in the programs, and the build's own test publisher.
#
# KELVA_PUBLISHER_PUBLIC_KEY (posix) and KELVA_PUBLISHER_KEY_SHA1 (Windows)
# are compiled in: nothing at run time can change whom the updater trusts.
# Empty pins mean "no publisher": every downloaded program is refused. A
# build with KELVA_TEST_SIGNING (on in test builds) that has no pin of its
# own makes throw-away keys in <build>/signing at configure time and pins
# them; the tests, the publishing tool and the demo sign with those.
set(KELVA_PUBLISHER_PUBLIC_KEY "" CACHE STRING
  "posix: the publisher's minisign public key (its base64 line); empty: every downloaded program is refused")
set(KELVA_PUBLISHER_KEY_SHA1 "" CACHE STRING
  "Windows: SHA-1 of the publisher certificate's RSA public key (PKCS#1 DER), 40 hex digits; empty: every downloaded program is refused")
option(KELVA_ACCEPT_UNSIGNED "Development only: accept programs whose signature check fails (traced at start)" OFF)
option(KELVA_TEST_SIGNING "Make a test publisher (keys, certificate chain) for the tests and the demo" ${KELVA_BUILD_TESTS})

set(KELVA_SIGNING_DIR "${CMAKE_BINARY_DIR}/signing")
set(kelva_publisher_public_key "${KELVA_PUBLISHER_PUBLIC_KEY}")
set(kelva_publisher_key_sha1 "${KELVA_PUBLISHER_KEY_SHA1}")
set(KELVA_TEST_MINISIGN_KEY "")
set(KELVA_TEST_CERT_DIR "")

if(KELVA_TEST_SIGNING)
  file(MAKE_DIRECTORY "${KELVA_SIGNING_DIR}")
  # The detached-signature key pair (posix programs; the publishing tool
  # writes a ".sig" beside every program it publishes).
  if(NOT EXISTS "${KELVA_SIGNING_DIR}/publisher.key")
    find_program(KELVA_MINISIGN minisign)
    if(KELVA_MINISIGN)
      execute_process(COMMAND ${KELVA_MINISIGN} -G -W -p publisher.pub -s publisher.key
        WORKING_DIRECTORY "${KELVA_SIGNING_DIR}" INPUT_FILE /dev/null OUTPUT_QUIET ERROR_QUIET RESULT_VARIABLE rc)
      if(NOT rc EQUAL 0)
        message(WARNING "minisign could not make the test key: ${rc}")
      endif()
    else()
      message(WARNING "no minisign (Debian's minisign): no test signing key, downloaded programs are refused")
    endif()
  endif()
  if(EXISTS "${KELVA_SIGNING_DIR}/publisher.key")
    set(KELVA_TEST_MINISIGN_KEY "${KELVA_SIGNING_DIR}/publisher.key")
    if(kelva_publisher_public_key STREQUAL "")
      file(STRINGS "${KELVA_SIGNING_DIR}/publisher.pub" lines REGEX "^RW")
      list(GET lines 0 kelva_publisher_public_key)
    endif()
  endif()
  # The Authenticode chain (Windows programs): a root, our publisher, another
  # publisher, our publisher's expired certificate and a time-stamping authority.
  if(NOT EXISTS "${KELVA_SIGNING_DIR}/certs/publisher-key.sha1")
    execute_process(COMMAND sh "${PROJECT_SOURCE_DIR}/cmake/make-test-certificates.sh" "${KELVA_SIGNING_DIR}/certs"
      RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
    if(NOT rc EQUAL 0)
      message(WARNING "no test certificate chain: ${out}")
    endif()
  endif()
  if(EXISTS "${KELVA_SIGNING_DIR}/certs/publisher-key.sha1")
    set(KELVA_TEST_CERT_DIR "${KELVA_SIGNING_DIR}/certs")
    if(kelva_publisher_key_sha1 STREQUAL "")
      file(STRINGS "${KELVA_SIGNING_DIR}/certs/publisher-key.sha1" kelva_publisher_key_sha1 LIMIT_COUNT 1)
    endif()
  endif()
endif()

if(KELVA_ACCEPT_UNSIGNED)
  message(WARNING "KELVA_ACCEPT_UNSIGNED is on: programs that fail the signature check are accepted")
endif()
message(STATUS "Kelva: pinned publisher: key '${kelva_publisher_public_key}', certificate key SHA-1 '${kelva_publisher_key_sha1}'")
