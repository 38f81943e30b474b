#!/bin/bash
# The bash completion as bash runs it: words split where readline splits
# them (at ':' and '=' too), then the completion function called.
# Usage: completion_test.sh COMPLETION_FILE
set -u
completion_file=$1
bash_completion=/usr/share/bash-completion/bash_completion
if [[ ! -r $bash_completion ]]; then
    echo "bash-completion is not installed; skipping"
    exit 77
fi
# shellcheck disable=SC1090
source "$bash_completion"
# shellcheck disable=SC1090
source "$completion_file"

failures=0
# expect LINE WANTED: completes LINE (the cursor at its end) and compares
# the sorted matches with WANTED.
expect() {
    local line=$1 wanted=$2
    COMP_LINE=$line
    COMP_POINT=${#line}
    # Readline makes each run of ':' or '=' a word of its own.
    read -ra COMP_WORDS <<<"$(sed 's/\([:=]\+\)/ \1 /g' <<<"$line")"
    [[ $line == *[[:space:]] ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    _morlix morlix "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}" 2>/dev/null
    local got
    got=$(printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ')
    got=${got% }
    if [[ $got != "$wanted" ]]; then
        echo "FAIL: '$line' completes to '$got', wanted '$wanted'"
        failures=$((failures + 1))
    fi
}

expect "morlix " "apply aux diff doctor export help id list renumber reset scan set-id settings verify"
expect "morlix help " "apply aux diff doctor export id list renumber reset scan set-id settings verify"
expect "morlix d" "diff doctor"
expect "morlix doctor --" "--ascii --help --json --timeout --verbose --version"
expect "morlix help s" "scan set-id settings"
expect "morlix help scan " ""
expect "morlix --v" "--verbose --version"
expect "morlix --device " "id: index: location: serial: usb:"
expect "morlix --device u" "usb:"
expect "morlix --device=l" "location:"
expect "morlix --device i" "id: index:"
expect "morlix --device=i" "id: index:"
expect "morlix --device index:0 se" "set-id settings"
expect "morlix --device=index:0 s" "scan set-id settings"
expect "morlix --device id:3 aux --s" "--set"
expect "morlix id --child 1:5 --c" "--child"
expect "morlix settings --set " "bytes= time="
expect "morlix settings --set ti" "time="
# After KEY=, readline's word is the text after '='; nothing to offer there.
expect "morlix settings --set time=" ""
expect "morlix settings --set bytes=" ""
expect "morlix settings --set time=1" ""
expect "morlix --timeout=1" ""
expect "morlix scan --ports 1:2 --i" "--ids"
expect "morlix r" "renumber reset"
expect "morlix renumber --f" "--from"
expect "morlix export --o" "--output"
expect "morlix apply --d" "--device --dry-run"
expect "morlix diff --j" "--journal --json"
expect "morlix e" "export"
expect "morlix renumber --c" ""
expect "morlix renumber 1:5=9 --j" "--json"
# --from takes a file name; its value is not taken for the subcommand.
plans=$(mktemp -d)
touch "$plans/plan.txt" "$plans/other"
cd "$plans" || exit 1
expect "morlix renumber --from pl" "plan.txt"
expect "morlix --from plan.txt renumber --f" "--from"
# So do the station file, the export's --output and the journal.
expect "morlix apply pl" "plan.txt"
expect "morlix export -o pl" "plan.txt"
expect "morlix apply x --journal pl" "plan.txt"
expect "morlix --journal plan.txt apply --d" "--device --dry-run"
cd / && rm -rf "$plans"

if ((failures > 0)); then
    exit 1
fi
echo "all completions as expected"
