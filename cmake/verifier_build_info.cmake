# Writes verifier_build_info.h: the tool version, the source commit and a
# digest of the tracked source tree, from git in a checkout, else from the
# .source-revision file that a copy made from a checkout carries (the package
# build has no repository to ask); without either both are zeros.
set(commit "0000000000000000000000000000000000000000")
set(tree "0000000000000000000000000000000000000000000000000000000000000000")
find_package(Git QUIET)
if(GIT_FOUND AND EXISTS "${SOURCE_DIR}/.git")
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse HEAD
                  WORKING_DIRECTORY ${SOURCE_DIR}
                  OUTPUT_VARIABLE head RESULT_VARIABLE head_rc
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(head_rc EQUAL 0 AND head MATCHES "^[0-9a-f]+$")
    string(LENGTH "${head}" head_length)
    if(head_length EQUAL 40)
      set(commit "${head}")
    endif()
    # The tree object's listing names every tracked file with its blob hash,
    # so its SHA-256 identifies the committed sources.
    execute_process(COMMAND ${GIT_EXECUTABLE} ls-tree -r --full-tree HEAD
                    WORKING_DIRECTORY ${SOURCE_DIR}
                    OUTPUT_VARIABLE listing RESULT_VARIABLE listing_rc ERROR_QUIET)
    if(listing_rc EQUAL 0)
      string(SHA256 tree "${listing}")
    endif()
  endif()
elseif(EXISTS "${SOURCE_DIR}/.source-revision")
  # Two lines: the commit, then the tree digest, each taken only when well formed.
  file(STRINGS "${SOURCE_DIR}/.source-revision" recorded LIMIT_COUNT 2)
  list(LENGTH recorded recorded_count)
  if(recorded_count EQUAL 2)
    list(GET recorded 0 recorded_commit)
    list(GET recorded 1 recorded_tree)
    string(LENGTH "${recorded_commit}" commit_length)
    string(LENGTH "${recorded_tree}" tree_length)
    if(commit_length EQUAL 40 AND recorded_commit MATCHES "^[0-9a-f]+$"
       AND tree_length EQUAL 64 AND recorded_tree MATCHES "^[0-9a-f]+$")
      set(commit "${recorded_commit}")
      set(tree "${recorded_tree}")
    endif()
  endif()
endif()
set(content "#pragma once
// Generated at build time; do not edit.
namespace jf::verification::build {
inline constexpr char k_version[] = \"${VERSION}\";
inline constexpr char k_source_commit[] = \"${commit}\";
inline constexpr char k_source_tree_sha256[] = \"${tree}\";
inline constexpr char k_target[] = \"Linux-x86_64\";
inline constexpr char k_architecture[] = \"x86_64\";
} // namespace jf::verification::build
")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" previous)
else()
  set(previous "")
endif()
if(NOT previous STREQUAL content)
  file(WRITE "${OUTPUT}" "${content}")
endif()
