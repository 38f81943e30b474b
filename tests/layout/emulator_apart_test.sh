#!/usr/bin/env bash
# The emulator is the library's independent check, so what it includes of
# ours is held to its parts: nothing of module/, master/ or tree/ (no shared framing
# code to hide a fault on both sides), the module firmware nothing of the bus,
# USB or time (a module's rules read apart from the bridges), and the bus's
# private way in for the D2XX calls nowhere outside the emulator. Run from
# CTest with the top of the tree as the argument.
set -uo pipefail
top=${1:?usage: emulator_apart_test.sh TOP}
cd "$top" || exit 1
git rev-parse --git-dir >/dev/null 2>&1 || { echo "not a git checkout: skipped"; exit 77; }

bad=0
# FILE's includes of ours, one a line.
ours() { sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$1"; }
refuse() {  # FILE NAME WHY
  echo "$1: #include \"$2\": $3"
  bad=1
}

while IFS= read -r file; do
  while IFS= read -r name; do
    case $name in
      morlix/module/* | morlix/master/* | morlix/tree/* | programs/*)
        refuse "$file" "$name" "the emulator shares no code with the library it checks" ;;
    esac
    case $file in
      morlix/emulator/module_firmware.*)
        [ "$name" = morlix/emulator/module_firmware.h ] ||
          refuse "$file" "$name" "the module firmware knows nothing of the bus, USB or time" ;;
    esac
  done < <(ours "$file")
done < <(git ls-files -- 'morlix/emulator/*.cpp' 'morlix/emulator/*.h' | grep -v '^morlix/emulator/state/')

while IFS= read -r file; do
  case $file in morlix/emulator/bus_access.* | morlix/emulator/d2xx_emulator.cpp) continue ;; esac
  if ours "$file" | grep -qx 'morlix/emulator/bus_access.h'; then
    refuse "$file" morlix/emulator/bus_access.h "private to the emulator's D2XX calls"
  fi
done < <(git ls-files -- '*.cpp' '*.h' '*.in')

[ $bad -eq 0 ] && echo "the emulator keeps to its parts"
exit $bad
