#!/usr/bin/env bash
# Runs every command of the manual page's EXAMPLES section, as a reader pastes
# it from the rendered page, and expects status 0 from each; checks that the
# page fits an 80-column terminal and breaks no word with a hyphen. Run by CTest:
# manual_page_examples_test.sh <page> <built tool> <build share dir> <man> <col>
#
# The page is read as man shows it in a UTF-8 terminal of 80 columns, not as
# its source: a command the page's source runs can still fail as shown (an
# indented here-document end, a quote rendered as a typographic one). Inside
# the EXAMPLES section, a block is a run of lines indented deeper than its
# prose. A command begins on a line of a block whose text starts with "$ "
# (the prompt, which is dropped with the indentation before it) and takes in
# the following lines of the block, indentation and all, up to the next such
# line, so "\" continuations and multi-line quotes reach the shell as pasted.
# A block with text before its first "$ " line, or with a character that is
# not ASCII, fails the test: the reader could not paste it as it stands.
#
# The commands run one after another in one bash shell started in an empty
# scratch directory, as a user types them into one terminal: "cd" and shell
# functions carry over. Two things differ from an installed system, and only
# these: the built tool comes first on PATH as jorvelfile-verify, and the
# installed data directory /usr/share/jorvelfile-verifier/ stands for the
# build tree's copy of it.
set -uo pipefail
page=$1
tool=$2
share=$3
man=$4
col=$5
export LC_ALL=C.UTF-8

scratch=$(mktemp -d)
# The examples run in a session of their own, so that a signal to this script
# ends them before their files go: nothing writes into the scratch directory
# while it is removed.
examples=
stop_examples() {
  if [[ -n $examples ]]; then
    kill -TERM -- "-$examples" 2>/dev/null
    wait "$examples"
    examples=
  fi
}
# The examples may leave files without write permission; make sure rm can go
# through everything they made.
cleanup() { stop_examples; chmod -R u+rwX "$scratch" 2>/dev/null; rm -rf "$scratch"; }
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

failures=0
fail() {
  failures=$((failures + 1))
  echo "FAILED: $*"
}

if ! MANWIDTH=80 "$man" -l "$page" >"$scratch/rendered" 2>"$scratch/man-errors"; then
  fail "man -l could not render the page: $(cat "$scratch/man-errors")"
fi
[[ -s $scratch/man-errors ]] && fail "man -l: $(cat "$scratch/man-errors")"
"$col" -bx <"$scratch/rendered" >"$scratch/page"

# What groff prints where it breaks a word at the end of a line.
hyphen=$'\u2010'
line_number=0
while IFS= read -r line; do
  line_number=$((line_number + 1))
  [[ ${#line} -le 80 ]] || fail "rendered line $line_number of ${#line} columns: $line"
  [[ $line == *"$hyphen"* ]] && fail "rendered line $line_number breaks a word with a hyphen: $line"
done <"$scratch/page"

commands=()
in_examples=false
prose_indent=
in_block=false
line_number=0
while IFS= read -r line; do
  line_number=$((line_number + 1))
  if [[ $line == [^[:space:]]* ]]; then
    [[ $line == EXAMPLES ]] && in_examples=true || in_examples=false
    continue
  fi
  $in_examples || continue
  if [[ -z ${line//[[:space:]]/} ]]; then
    in_block=false
    continue
  fi
  text=${line#"${line%%[^[:space:]]*}"}
  indent=$((${#line} - ${#text}))
  # The section's first line is prose; deeper lines are example blocks.
  [[ -n $prose_indent ]] || prose_indent=$indent
  if ((indent <= prose_indent)); then
    in_block=false
    continue
  fi
  if [[ $line == *[![:ascii:]]* ]]; then
    fail "rendered line $line_number: a character that is not ASCII in an example: $line"
  fi
  if [[ $text == '$ '* ]]; then
    commands+=("${text:2}")
  elif $in_block; then
    commands[-1]+=$'\n'"$line"
  else
    fail "rendered line $line_number: text before the first command of an example block: $text"
    continue
  fi
  in_block=true
done <"$scratch/page"
[[ ${#commands[@]} -gt 0 ]] || fail "no command in EXAMPLES (lines starting with \"\$ \" in its example blocks)"

mkdir "$scratch/bin" "$scratch/work" "$scratch/tmp"
ln -s "$tool" "$scratch/bin/jorvelfile-verify"
installed=/usr/share/jorvelfile-verifier/
passes=0
# One shell for all commands, so that the page's "cd" and functions carry
# over; each command's status is reported on its own line after it.
for command in "${commands[@]}"; do
  printf '%s\0' "${command//"$installed"/"$share/"}"
done >"$scratch/commands"
(cd "$scratch/work" && PATH="$scratch/bin:$PATH" TMPDIR="$scratch/tmp" exec setsid -w bash --norc --noprofile -c '
  while IFS= read -r -d "" command <&3; do
    printf "\$ %s\n" "$command"
    eval "$command" </dev/null 3<&- 4>&-
    echo "status $?" >&4
  done 3<"$1" 4>"$2"' bash "$scratch/commands" "$scratch/statuses") &
examples=$!
# wait returns early on a signal, so that its trap runs at once.
wait "$examples"
examples=
index=0
while IFS= read -r status; do
  if [[ $status == "status 0" ]]; then
    passes=$((passes + 1))
  else
    fail "${status}: ${commands[index]}"
  fi
  index=$((index + 1))
done <"$scratch/statuses"
[[ $index -eq ${#commands[@]} ]] || fail "ran $index of ${#commands[@]} commands"

left=$(ls -A "$scratch/tmp")
[[ -z $left ]] || fail "left in TMPDIR: $left"

echo "${#commands[@]} commands, $passes passed, $failures failures"
[[ $failures -eq 0 ]]
