# Runs the build-information script on the sources in each form a build meets
# them and checks the revision it records: a clone of the checkout's HEAD and a
# worktree of it, clean and with local changes, an archive of its HEAD (what a
# source tarball is made from), that archive with a .source-revision file of
# either form, and a directory that carries no revision. Run by CTest:
# cmake -DSOURCE_DIR=<checkout> -DSCRIPT=<verifier_build_info.cmake> -DWORK=<scratch> -P <this file>
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse HEAD WORKING_DIRECTORY ${SOURCE_DIR}
                  OUTPUT_VARIABLE head RESULT_VARIABLE head_rc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
if(NOT GIT_FOUND OR NOT head_rc EQUAL 0 OR NOT EXISTS "${SOURCE_DIR}/.git")
  message("skipped: not a git checkout")
  return()
endif()
execute_process(COMMAND ${GIT_EXECUTABLE} ls-tree -r --full-tree HEAD WORKING_DIRECTORY ${SOURCE_DIR}
                OUTPUT_VARIABLE listing COMMAND_ERROR_IS_FATAL ANY)
string(SHA256 head_tree "${listing}")
set(zero_commit "0000000000000000000000000000000000000000")
set(zero_tree "0000000000000000000000000000000000000000000000000000000000000000")

file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/archive" "${WORK}/recorded" "${WORK}/commit-only" "${WORK}/none")
# The checkout itself may hold work in progress: its HEAD, checked out afresh,
# is what a clean build is made from. The clone's own worktree has a .git
# file, not a directory, as a worktree of the checkout has.
function(git_in directory)
  execute_process(COMMAND ${GIT_EXECUTABLE} ${ARGN} WORKING_DIRECTORY ${directory} OUTPUT_QUIET
                  COMMAND_ERROR_IS_FATAL ANY)
endfunction()
git_in("${SOURCE_DIR}" clone --quiet --no-checkout "${SOURCE_DIR}" "${WORK}/clone")
git_in("${WORK}/clone" checkout --quiet --detach ${head})
git_in("${WORK}/clone" worktree add --quiet --detach "${WORK}/worktree" ${head})
execute_process(COMMAND ${GIT_EXECUTABLE} archive --format=tar -o "${WORK}/head.tar" HEAD
                WORKING_DIRECTORY ${SOURCE_DIR} COMMAND_ERROR_IS_FATAL ANY)
file(ARCHIVE_EXTRACT INPUT "${WORK}/head.tar" DESTINATION "${WORK}/archive")
file(ARCHIVE_EXTRACT INPUT "${WORK}/head.tar" DESTINATION "${WORK}/recorded")
# A recorded revision wins over the archived commit; this one is made up.
set(recorded_commit "0123456789abcdef0123456789abcdef01234567")
set(recorded_tree "89abcdef0123456789abcdef0123456789abcdef0123456789abcdef01234567")
file(WRITE "${WORK}/recorded/.source-revision" "${recorded_commit}\n${recorded_tree}\n")
# What a copy of a modified checkout records: the commit alone.
file(ARCHIVE_EXTRACT INPUT "${WORK}/head.tar" DESTINATION "${WORK}/commit-only")
file(WRITE "${WORK}/commit-only/.source-revision" "${recorded_commit}\n")
# A copy of the sources without git or a recorded revision: the archived
# commit file still holds its placeholder.
file(COPY "${SOURCE_DIR}/cmake/archived_revision.txt" DESTINATION "${WORK}/none/cmake")

set(failures 0)
# expect(<source dir> <commit> <tree> <commit text> <tree text> <dirty text>)
function(expect source commit tree commit_text tree_text dirty_text)
  execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${source} -DOUTPUT=${WORK}/build_info.h -DVERSION=0.0.0
                          -P ${SCRIPT}
                  COMMAND_ERROR_IS_FATAL ANY)
  file(READ "${WORK}/build_info.h" header)
  foreach(constant IN ITEMS "commit[] = \"${commit}\"" "tree_sha256[] = \"${tree}\""
                            "commit_text[] = \"${commit_text}\"" "tree_sha256_text[] = \"${tree_text}\""
                            "tree_dirty_text[] = \"${dirty_text}\"")
    string(FIND "${header}" "inline constexpr char k_source_${constant};\n" found)
    if(found EQUAL -1)
      message("FAILED: ${source}: no k_source_${constant} in\n${header}")
      math(EXPR failures "${failures} + 1")
    endif()
  endforeach()
  set(failures ${failures} PARENT_SCOPE)
  file(REMOVE "${WORK}/build_info.h")
endfunction()

expect("${WORK}/clone" ${head} ${head_tree} ${head} ${head_tree} no)
expect("${WORK}/worktree" ${head} ${head_tree} ${head} ${head_tree} no)
# A file touched but unchanged, and an untracked file, which no build list
# names, leave the sources those of HEAD.
file(TOUCH "${WORK}/clone/README.md")
file(WRITE "${WORK}/clone/untracked.txt" "scratch\n")
expect("${WORK}/clone" ${head} ${head_tree} ${head} ${head_tree} no)
# A tracked file changed, or a change only staged: the commit is still known,
# the sources are not.
file(APPEND "${WORK}/clone/README.md" "local change\n")
expect("${WORK}/clone" ${head} ${zero_tree} ${head} unknown unknown)
file(WRITE "${WORK}/worktree/staged.txt" "staged\n")
git_in("${WORK}/worktree" add staged.txt)
expect("${WORK}/worktree" ${head} ${zero_tree} ${head} unknown unknown)
# An archive knows its commit but not the digest of the tree's listing.
expect("${WORK}/archive" ${head} ${zero_tree} ${head} unknown unknown)
expect("${WORK}/recorded" ${recorded_commit} ${recorded_tree} ${recorded_commit} ${recorded_tree} no)
expect("${WORK}/commit-only" ${recorded_commit} ${zero_tree} ${recorded_commit} unknown unknown)
expect("${WORK}/none" ${zero_commit} ${zero_tree} unknown unknown unknown)

file(REMOVE_RECURSE "${WORK}")
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} constants wrong in 10 source forms")
endif()
message("10 source forms, all constants as expected")
