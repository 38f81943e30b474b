#!/usr/bin/env bash
# One naming scheme, read off the folders: a header's guard is its path from
# the top of the tree, uppercased, with / and . as _ (morlix/tree/scan.h:
# MORLIX_TREE_SCAN_H), and every namespace a file opens is the one of its
# folder (morlix/tree/: morlix::tree; tests/: morlix::test and below it, or
# the tested folder's own namespace with ::test, so that tests/programs/morlix
# may sit in morlix::cli::test beside the names it tests).
# Only the D2XX-shaped C API and the names the protocol itself gives
# (ControlModule, Morlix, CM_*, the batch API) stay global, outside any
# namespace; this check does not look for those. Run from CTest with the top
# of the tree as the argument.
set -uo pipefail
top=${1:?usage: naming_test.sh TOP}
cd "$top" || exit 1
git rev-parse --git-dir >/dev/null 2>&1 || { echo "not a git checkout: skipped"; exit 77; }

bad=0

# The headers a consumer's test puts in its way hold nothing but an #error.
while IFS= read -r file; do
  want=$(tr 'a-z/.' 'A-Z__' <<<"$file")
  guard=$(sed -n 's/^#ifndef[[:space:]]\{1,\}\([A-Za-z0-9_]*\)[[:space:]]*$/\1/p' "$file" | head -n 1)
  if [ "$guard" != "$want" ] || ! grep -qx "#define $want" "$file"; then
    echo "$file: guarded by '${guard:-nothing}', not $want"
    bad=1
  fi
done < <(git ls-files -- '*.h' | grep -v '^tests/package/consumer/shadow/')

# FILE's own namespace, from the folder it lies in; morlix::test also covers
# the names nested below it.
namespace_of() {
  case $1 in
    morlix/platform/tty/*) echo morlix::platform::tty ;;
    morlix/platform/libftdi/*) echo morlix::platform::libftdi ;;
    morlix/platform/vendor/*) echo morlix::platform::vendor ;;
    morlix/platform/*) echo morlix::platform ;;
    morlix/module/*) echo morlix::module ;;
    morlix/master/*) echo morlix::master ;;
    morlix/tree/*) echo morlix::tree ;;
    morlix/emulator/state/*) echo morlix::emu::state ;;
    morlix/emulator/*) echo morlix::emu ;;
    programs/morlix/doctor/*) echo morlix::cli::doctor ;;
    programs/morlix/*) echo morlix::cli ;;
    programs/*) local rest=${1#programs/}; echo "morlix::${rest%%/*}" ;;
    python/*) echo morlix::python ;;
    bench/*) echo morlix::bench ;;
    fuzz/*) echo morlix::fuzz ;;
    tests/*) echo morlix::test ;;
    *) echo '' ;;
  esac
}

# Namespaces opened by name (an alias such as `namespace fs = ...` opens none).
while IFS= read -r file; do
  own=$(namespace_of "$file")
  beside=''
  case $file in
    tests/*) beside=$(namespace_of "${file#tests/}") && [ -n "$beside" ] && beside="$beside::test" ;;
  esac
  while IFS=: read -r line name; do
    case $name in
      "$own") ;;
      "$beside") [ -n "$beside" ] || { echo "$file:$line: namespace $name"; bad=1; } ;;
      morlix::test::*) [ "$own" = morlix::test ] || { echo "$file:$line: namespace $name outside tests/"; bad=1; } ;;
      *) echo "$file:$line: namespace $name; files here use ${own:-no named namespace}"; bad=1 ;;
    esac
  done < <(grep -nE '^[[:space:]]*(inline[[:space:]]+)?namespace[[:space:]]+[A-Za-z_][A-Za-z0-9_:]*[[:space:]]*[{]' "$file" |
    sed -E 's/^([0-9]+):[[:space:]]*(inline[[:space:]]+)?namespace[[:space:]]+([A-Za-z0-9_:]+).*/\1:\3/')
done < <(git ls-files -- '*.cpp' '*.h' '*.in')

[ $bad -eq 0 ] && echo "every guard and namespace follows the folders"
exit $bad
