#!/usr/bin/env bash
# The README's examples of the emulated morlix command, each line of an
# indented block that runs morlix-emulated, run as written and in the order
# the README gives them, on a fresh emulated bus: a reader who types them one
# after another must see every one succeed.
# Usage: emulated_examples_test.sh README PROGRAM_DIR
set -uo pipefail
readme=${1:?usage: emulated_examples_test.sh README PROGRAM_DIR}
programs=${2:?usage: emulated_examples_test.sh README PROGRAM_DIR}
mapfile -t examples < <(sed -n 's/^    \(.*morlix-emulated .*\)$/\1/p' "$readme")
if [ ${#examples[@]} -lt 2 ]; then
  echo "FAIL: $readme shows ${#examples[@]} examples of morlix-emulated; its blocks moved?"
  exit 1
fi

programs=$(cd "$programs" && pwd) || exit 1
scratch=$(mktemp -d "${TMPDIR:-/tmp}/morlix-readme.XXXXXX") || exit 1
trap 'rm -rf "$scratch"' EXIT
export XDG_STATE_HOME=$scratch/state HOME=$scratch PATH="$programs:$PATH"
cd "$scratch" || exit 1

bad=0
for example in "${examples[@]}"; do
  bash -c "$example" >"$scratch/out" 2>"$scratch/err"
  status=$?
  if [ $status -ne 0 ]; then
    echo "FAIL: '$example' exited $status after the examples before it:"
    cat "$scratch/err"
    bad=1
  fi
done
[ $bad -eq 0 ] && echo "the README's ${#examples[@]} examples of morlix-emulated run in order"
exit $bad
