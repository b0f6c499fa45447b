#!/usr/bin/env bash
# Runs every command of the manual page's EXAMPLES section and expects status 0
# from each, and checks that the section fits an 80-column terminal. Run by CTest:
# manual_page_examples_test.sh <page> <built tool> <build share dir> <groff>
#
# What counts as a command, in the page source: inside the EXAMPLES section,
# every .EX/.EE block holds only commands. A command begins on a line starting
# with "$ " (the prompt, which is dropped) and takes in every following line of
# the block up to the next "$ " line, so "\e" continuations and here-documents
# reach the shell as the user sees them. A block with text before its first
# "$ " line, or with a request line inside it, fails the test: the page would
# show something this test does not run.
#
# The commands run one after another in one bash shell started in an empty
# scratch directory, as a user types them into one terminal: "cd" and shell
# functions carry over. The page's only escapes in commands are \- \e \(aq
# \(dq and \&; any other escape fails the test rather than being misread.
# Two things differ from an installed system, and only these: the built tool
# comes first on PATH as jorvelfile-verify, and the installed data directory
# /usr/share/jorvelfile-verifier/ stands for the build tree's copy of it.
set -uo pipefail
page=$1
tool=$2
share=$3
groff=$4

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

# decode <source line>: the text that groff shows, or status 1 on an escape
# this test does not know.
decode() {
  local rest=$1 out="" escape
  while [[ $rest == *\\* ]]; do
    out+=${rest%%\\*}
    rest=${rest#*\\}
    case $rest in
      -*) out+=-; rest=${rest:1} ;;
      e*) out+=\\; rest=${rest:1} ;;
      \&*) rest=${rest:1} ;;
      '(aq'*) out+="'"; rest=${rest:3} ;;
      '(dq'*) out+='"'; rest=${rest:3} ;;
      *) escape=${rest:0:3}; echo "\\$escape"; return 1 ;;
    esac
  done
  printf '%s' "$out$rest"
}

commands=()
in_examples=false
in_block=false
line_number=0
while IFS= read -r line || [[ -n $line ]]; do
  line_number=$((line_number + 1))
  if [[ $line == .SH* ]]; then
    [[ $line == '.SH EXAMPLES' ]] && in_examples=true || in_examples=false
    continue
  fi
  $in_examples || continue
  if ! $in_block; then
    [[ $line == .EX ]] && { in_block=true; started=false; }
    continue
  fi
  if [[ $line == .EE ]]; then
    in_block=false
    $started || fail "line $line_number: an example block without a command"
    continue
  fi
  if [[ $line == [.\']* ]]; then
    fail "line $line_number: a request inside an example block: $line"
    continue
  fi
  if ! text=$(decode "$line"); then
    fail "line $line_number: unknown escape $text"
    continue
  fi
  if [[ $text == '$ '* ]]; then
    commands+=("${text:2}")
    started=true
  elif $started; then
    commands[-1]+=$'\n'"$text"
  else
    fail "line $line_number: text before the first command of an example block: $text"
  fi
done <"$page"
$in_block && fail "the last example block has no .EE"
[[ ${#commands[@]} -gt 0 ]] || fail "no command in EXAMPLES (lines starting with \"\$ \" inside .EX/.EE)"

# The width a reader sees: the page as man sets it for an 80-column terminal.
while IFS= read -r rendered; do
  [[ ${#rendered} -le 80 ]] || fail "EXAMPLES line of ${#rendered} columns: $rendered"
done < <(LC_ALL=C "$groff" -man -Tascii -P-cbou -rLL=78n -rLT=78n "$page" 2>/dev/null |
  sed -n '/^EXAMPLES$/,/^[A-Z][A-Z ]*$/p')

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
