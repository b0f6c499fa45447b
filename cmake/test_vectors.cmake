# The shipped conformance vector sets. A build tree gets real copies under
# <build>/share/jorvelfile-verifier/test_vectors, where the built tool finds
# them two levels up from its directory; each copy is refreshed when its
# source changes. An install puts them under the data directory, which the
# installed tool finds one level up from the binary directory.
set(JFV_VECTORS_SOURCE_DIR ${PROJECT_SOURCE_DIR}/share/jorvelfile-verifier/test_vectors)
set(JFV_VECTORS_BUILD_DIR ${PROJECT_BINARY_DIR}/share/jorvelfile-verifier/test_vectors)

file(GLOB_RECURSE JFV_VECTOR_FILES CONFIGURE_DEPENDS LIST_DIRECTORIES false
     RELATIVE ${JFV_VECTORS_SOURCE_DIR} ${JFV_VECTORS_SOURCE_DIR}/*)
set(JFV_VECTOR_COPIES)
foreach(relative IN LISTS JFV_VECTOR_FILES)
  if(IS_SYMLINK ${JFV_VECTORS_SOURCE_DIR}/${relative})
    message(FATAL_ERROR "test vector ${relative} is a symbolic link; the sets hold regular files only")
  endif()
  # Remove first: a link left at the destination would be written through.
  add_custom_command(
    OUTPUT ${JFV_VECTORS_BUILD_DIR}/${relative}
    COMMAND ${CMAKE_COMMAND} -E rm -f ${JFV_VECTORS_BUILD_DIR}/${relative}
    COMMAND ${CMAKE_COMMAND} -E copy ${JFV_VECTORS_SOURCE_DIR}/${relative} ${JFV_VECTORS_BUILD_DIR}/${relative}
    DEPENDS ${JFV_VECTORS_SOURCE_DIR}/${relative}
    COMMENT "Copying test vector ${relative}"
    VERBATIM)
  list(APPEND JFV_VECTOR_COPIES ${JFV_VECTORS_BUILD_DIR}/${relative})
endforeach()
add_custom_target(jfv_test_vectors ALL DEPENDS ${JFV_VECTOR_COPIES})

install(DIRECTORY ${JFV_VECTORS_SOURCE_DIR}/ DESTINATION ${CMAKE_INSTALL_DATADIR}/jorvelfile-verifier/test_vectors)
# The installed tool looks for the sets only in <bindir>/../share.
get_filename_component(JFV_LOOKUP_DATADIR ${CMAKE_INSTALL_FULL_BINDIR}/../share ABSOLUTE)
get_filename_component(JFV_INSTALL_DATADIR ${CMAKE_INSTALL_FULL_DATADIR} ABSOLUTE)
if(NOT JFV_LOOKUP_DATADIR STREQUAL JFV_INSTALL_DATADIR)
  message(WARNING "The vector sets install to ${JFV_INSTALL_DATADIR}, but the installed tool looks in "
                  "${JFV_LOOKUP_DATADIR}: run-test-vectors will need --vectors.")
endif()
