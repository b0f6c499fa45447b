# Fails unless the top entry of the Debian changelog (CHANGELOG) carries
# VERSION, the project's version, as its upstream part: "<source> (<version>)
# <dist>; ...", the version exactly VERSION, or VERSION with the snapshot
# suffix that the package build stamps its copy with,
# "+git<commit time, UTC, YYYYMMDDhhmmss>.<first 12 digits of the commit>".
file(STRINGS "${CHANGELOG}" lines LIMIT_COUNT 1)
if(NOT lines MATCHES "^[a-z0-9][a-z0-9.+-]* \\(([^)]+)\\) ")
  message(FATAL_ERROR "The first line of ${CHANGELOG} is not a changelog entry: ${lines}")
endif()
set(version "${CMAKE_MATCH_1}")
set(upstream "${version}")
string(REPEAT "[0-9]" 14 time)
string(REPEAT "[0-9a-f]" 12 commit)
if(version MATCHES "^(.+)\\+git${time}\\.${commit}$")
  set(upstream "${CMAKE_MATCH_1}")
endif()
if(NOT upstream STREQUAL VERSION)
  message(FATAL_ERROR "debian/changelog names version ${version}, the project is ${VERSION}")
endif()
