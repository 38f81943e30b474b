#!/usr/bin/env bash
# Every include of ours must name a file that exists at that path from the top
# of the tree, or beside the including file for a header private to its
# folder, so that a reader, an editor or a tool without the build folder finds
# it. Nothing may link the sources into the build folder to make an include
# resolve. Run from CTest with the top of the tree as the argument.
set -uo pipefail
top=${1:?usage: includes_test.sh TOP}
cd "$top" || exit 1
# A source tree without git (an unpacked release) has no file list to check.
git rev-parse --git-dir >/dev/null 2>&1 || { echo "not a git checkout: skipped"; exit 77; }

bad=0
while IFS= read -r file; do
  dir=$(dirname "$file")
  while IFS= read -r name; do
    # <...> includes are the system's; "nlohmann/json.hpp" and the like are
    # the dependencies' and resolve on their own include paths.
    case $name in nlohmann/* | gtest/* | gmock/* | benchmark/*) continue ;; esac
    if [ ! -f "$name" ] && [ ! -f "$dir/$name" ]; then
      echo "$file: #include \"$name\" names no file from the top of the tree or beside it"
      bad=1
    fi
  done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
done < <(git ls-files -- '*.cpp' '*.h' '*.in' | grep -v '^tests/package/consumer/shadow/')

if git grep -nE 'CREATE_LINK|create_symlink' -- '*CMakeLists.txt' '*.cmake'; then
  echo "the build links sources into the build folder (above); include them from their own path instead"
  bad=1
fi
[ $bad -eq 0 ] && echo "every include of ours resolves from the source tree"
exit $bad
