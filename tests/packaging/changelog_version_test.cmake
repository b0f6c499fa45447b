# Fails unless the top entry of the Debian changelog (CHANGELOG) carries
# exactly VERSION, the project's version: "<source> (<version>) <dist>; ...".
file(STRINGS "${CHANGELOG}" lines LIMIT_COUNT 1)
if(NOT lines MATCHES "^[a-z0-9][a-z0-9.+-]* \\(([^)]+)\\) ")
  message(FATAL_ERROR "The first line of ${CHANGELOG} is not a changelog entry: ${lines}")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL VERSION)
  message(FATAL_ERROR "debian/changelog names version ${CMAKE_MATCH_1}, the project is ${VERSION}")
endif()
