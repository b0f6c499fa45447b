# Writes verifier_build_info.h: the tool version, the source commit and a
# digest of the tracked source tree. They come from git in a checkout, else
# from the .source-revision file that a copy made from a checkout carries (the
# package build has no repository to ask; a copy of a modified checkout
# records the commit alone), else the commit alone from archived_revision.txt,
# which git archive fills in (export-subst) but which cannot carry the tree
# digest. A checkout whose tracked files differ from HEAD, staged or not, is
# built from sources no digest names, so it has none. What none of them gives
# is unknown: zeros in the constants, "unknown" in the lines --version prints,
# so that a build of unknown sources never passes for a clean build of a known
# commit.
set(zero_commit "0000000000000000000000000000000000000000")
set(zero_tree "0000000000000000000000000000000000000000000000000000000000000000")
set(commit "")
set(tree "")

# Each value is taken only when well formed: 40 or 64 lower-case hex digits.
function(well_formed value length out)
  string(LENGTH "${value}" value_length)
  if(value_length EQUAL length AND value MATCHES "^[0-9a-f]+$")
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

find_package(Git QUIET)
if(GIT_FOUND AND EXISTS "${SOURCE_DIR}/.git")
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse HEAD
                  WORKING_DIRECTORY ${SOURCE_DIR}
                  OUTPUT_VARIABLE head RESULT_VARIABLE head_rc
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  well_formed("${head}" 40 head_ok)
  if(head_rc EQUAL 0 AND head_ok)
    set(commit "${head}")
    # The tree object's listing names every tracked file with its blob hash,
    # so its SHA-256 identifies the committed sources.
    execute_process(COMMAND ${GIT_EXECUTABLE} ls-tree -r --full-tree HEAD
                    WORKING_DIRECTORY ${SOURCE_DIR}
                    OUTPUT_VARIABLE listing RESULT_VARIABLE listing_rc ERROR_QUIET)
    # Untracked files are left out, as the build's explicit source lists
    # leave them out. No optional lock: a build never writes the index.
    execute_process(COMMAND ${GIT_EXECUTABLE} --no-optional-locks status --porcelain --untracked-files=no
                    WORKING_DIRECTORY ${SOURCE_DIR}
                    OUTPUT_VARIABLE changes RESULT_VARIABLE changes_rc ERROR_QUIET)
    if(listing_rc EQUAL 0 AND changes_rc EQUAL 0 AND changes STREQUAL "")
      string(SHA256 tree "${listing}")
    endif()
  endif()
endif()
if(commit STREQUAL "" AND EXISTS "${SOURCE_DIR}/.source-revision")
  # The commit, then the tree digest; the commit alone for a copy of a
  # modified checkout.
  file(STRINGS "${SOURCE_DIR}/.source-revision" recorded LIMIT_COUNT 2)
  list(LENGTH recorded recorded_count)
  if(recorded_count EQUAL 1 OR recorded_count EQUAL 2)
    list(GET recorded 0 recorded_commit)
    well_formed("${recorded_commit}" 40 commit_ok)
    set(tree_ok TRUE)
    set(recorded_tree "")
    if(recorded_count EQUAL 2)
      list(GET recorded 1 recorded_tree)
      well_formed("${recorded_tree}" 64 tree_ok)
    endif()
    if(commit_ok AND tree_ok)
      set(commit "${recorded_commit}")
      set(tree "${recorded_tree}")
    endif()
  endif()
endif()
if(commit STREQUAL "" AND EXISTS "${SOURCE_DIR}/cmake/archived_revision.txt")
  # In a checkout the file holds its placeholder, which is not well formed.
  file(STRINGS "${SOURCE_DIR}/cmake/archived_revision.txt" archived LIMIT_COUNT 1)
  well_formed("${archived}" 40 archived_ok)
  if(archived_ok)
    set(commit "${archived}")
  endif()
endif()

# A clean tree is claimed only where a tree digest names the sources.
set(commit_text "${commit}")
set(tree_text "${tree}")
set(dirty_text "no")
if(commit STREQUAL "")
  set(commit "${zero_commit}")
  set(commit_text "unknown")
endif()
if(tree STREQUAL "")
  set(tree "${zero_tree}")
  set(tree_text "unknown")
  set(dirty_text "unknown")
endif()
set(content "#pragma once
// Generated at build time; do not edit.
namespace jf::verification::build {
inline constexpr char k_version[] = \"${VERSION}\";
// All zeros when the build knew no revision.
inline constexpr char k_source_commit[] = \"${commit}\";
inline constexpr char k_source_tree_sha256[] = \"${tree}\";
// What --version prints for them, \"unknown\" where no value is known.
inline constexpr char k_source_commit_text[] = \"${commit_text}\";
inline constexpr char k_source_tree_sha256_text[] = \"${tree_text}\";
inline constexpr char k_source_tree_dirty_text[] = \"${dirty_text}\";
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
