#!/usr/bin/env bash
# varaved-cli's bash completion: commands first, then each command's options as its
# --help lists them. bash-completion's helpers are stood in for.
#   completion_test.sh SOURCE_DIR VARAVED_CLI
set -uo pipefail
source_dir=$1
cli=$2
_init_completion() {
    words=("${COMP_WORDS[@]}")
    cword=$COMP_CWORD
    cur=${words[cword]}
    prev=${words[cword - 1]:-}
}
_filedir() { COMPREPLY=(FILES); }
complete() { :; }
# shellcheck source=packaging/completion/varaved-cli
source "$source_dir/packaging/completion/varaved-cli"

failed=0
# expect "WORDS..." -- completions that must all be offered (and, with =, only they)
expect() {
    local line=$1 wanted=$2
    read -ra COMP_WORDS <<<"$cli $line"
    [[ $line == *" " || -z $line ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    _varaved_cli
    local offered=" ${COMPREPLY[*]} " word
    for word in $wanted; do
        if [[ $offered != *" $word "* ]]; then
            echo "FAIL  '$line': '$word' not offered (offered:$offered)"
            failed=1
        fi
    done
}
expect "" "netcheck connect status up down cleanup"
expect "u" "up"
expect "--ver" "--verbose --version"
expect "up --gat" "--gateway-key"
expect "up --serial GW --w" "--wait"
expect "connect --allow" "--allow-legacy"
expect "connect --known-gateways " "FILES"
expect "status --j" "--json"
[[ $failed == 0 ]] && echo "completion: all cases offered what they should"
exit "$failed"
