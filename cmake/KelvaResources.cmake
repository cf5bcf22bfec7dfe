# Version resources of the programs, from one description.
#
#   kelva_add_version_resource(<target> NAME <file stem> DESCRIPTION <text>)
#
# Windows: a VERSIONINFO resource compiled by windres.
# Posix: the same data in our resource container (docs/resources.md), made by
# kelva_rescomp and linked into the program's ".kelvares" section.
function(kelva_add_version_resource target)
  cmake_parse_arguments(ARG "" "NAME;DESCRIPTION" "" ${ARGN})
  set(KELVA_RES_NAME "${ARG_NAME}")
  set(KELVA_RES_DESCRIPTION "${ARG_DESCRIPTION}")
  set(KELVA_RES_ORIGINAL "${ARG_NAME}${CMAKE_EXECUTABLE_SUFFIX}")
  set(KELVA_RES_TYPE 1)  # VFT_APP
  _kelva_add_resource_from_templates(${target} ${target})
endfunction()

# The same for a file of our own (tests use it for a library-shaped resource).
function(_kelva_add_resource_from_templates target stem)
  if(WIN32)
    set(rc ${CMAKE_CURRENT_BINARY_DIR}/${stem}_version.rc)
    configure_file(${PROJECT_SOURCE_DIR}/cmake/version.rc.in ${rc} @ONLY)
    target_sources(${target} PRIVATE ${rc})
  else()
    set(manifest ${CMAKE_CURRENT_BINARY_DIR}/${stem}_version.kres)
    set(out ${CMAKE_CURRENT_BINARY_DIR}/${stem}_resources.cpp)
    configure_file(${PROJECT_SOURCE_DIR}/cmake/version.kres.in ${manifest} @ONLY)
    add_custom_command(OUTPUT ${out}
      COMMAND kelva_rescomp --embed ${manifest} ${out}
      DEPENDS kelva_rescomp ${manifest}
      COMMENT "Embedding resources of ${target}"
      VERBATIM)
    target_sources(${target} PRIVATE ${out})
  endif()
endfunction()
