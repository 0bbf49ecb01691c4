#!/bin/bash
# Every command-line program answers --version with "PROGRAM VERSION" and exit 0, refuses
# an unknown option with a non-zero exit, and the daemons refuse a faulty configuration
# file naming the file and the line of the faulty key.
# Arguments: VERSION then the programs' paths.
set -u
version=$1
shift
programs=()
for program in "$@"; do [ -n "$program" ] && programs+=("$program"); done  # absent in a flavour
set -- "${programs[@]}"
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

for program in "$@"; do
    name=$(basename "$program")
    output=$(timeout 20 "$program" --version 2>&1)
    status=$?
    [ "$status" -eq 0 ] || fail "$name --version exits $status"
    [ "$output" = "$name $version" ] || fail "$name --version prints '$output'"
    timeout 20 "$program" --no-such-option >/dev/null 2>&1
    status=$?
    # 124: still running after 20 s, so it took the option and started.
    [ "$status" -ne 0 ] && [ "$status" -ne 124 ] || fail "$name accepts --no-such-option ($status)"
    timeout 20 "$program" --help >/dev/null 2>&1 || fail "$name --help exits non-zero"
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for program in "$@"; do
    case $(basename "$program") in
    varaved-gateway)
        printf 'rendezvous = "127.0.0.1"\nserial = "GW-1"\nmtu = 1400\nadress = "10.8.0.1"\n' \
            >"$work/gateway.toml"
        output=$("$program" --config "$work/gateway.toml" 2>&1) && fail "gateway takes a bad file"
        [ "$(printf '%s\n' "$output" | wc -l)" -eq 1 ] || fail "gateway says: $output"
        [[ $output == *"$work/gateway.toml: line 4: "*adress* ]] || fail "gateway says: $output"
        # --check-config: the same fault with its line and status 2, without starting;
        # a file that reads is fine (status 0).
        output=$("$program" --config "$work/gateway.toml" --check-config 2>&1)
        status=$?
        [ "$status" -eq 2 ] || fail "gateway --check-config of a bad file exits $status"
        [[ $output == *"line 4: "*adress* ]] || fail "gateway --check-config says: $output"
        printf 'rendezvous = "127.0.0.1"\nserial = "GW-1"\naddress = "10.8.0.1"\n%s\n%s\n%s\n' \
            'netmask = "255.255.255.0"' 'pool_first = "10.8.0.10"' 'pool_last = "10.8.0.20"' \
            >"$work/good.toml"
        printf '[[account]]\nname = "a"\npassword = "p"\n' >>"$work/good.toml"
        output=$("$program" --config "$work/good.toml" --check-config 2>&1) ||
            fail "gateway --check-config of a good file: $output"
        [[ $output == *"fine: serial GW-1, 1 accounts"* ]] || fail "gateway --check-config says: $output"
        [[ $output == *'account "a" stores its password readable'* ]] ||
            fail "gateway --check-config keeps quiet about a readable password: $output"
        # --hash-password reads the password from standard input and prints the line that
        # replaces it; the file then reads without the warning.
        hash_line=$(printf 'p\n' | "$program" --hash-password) || fail "gateway --hash-password fails"
        [[ $hash_line == 'password_hash = "$argon2id$'*'"' ]] || fail "--hash-password prints: $hash_line"
        sed -i "s|^password = .*|$hash_line|" "$work/good.toml"
        output=$("$program" --config "$work/good.toml" --check-config 2>&1) ||
            fail "gateway --check-config of a hashed account: $output"
        [[ $output != *readable* ]] || fail "gateway warns about a hashed account: $output"
        printf 'change-this-password\n' | "$program" --hash-password >/dev/null 2>&1 &&
            fail "gateway --hash-password hashes the example file's password"
        ;;
    varavedd)
        printf 'rendezvous = "127.0.0.1"\nconnection = 3\nbogus = 1\n' >"$work/varavedd.toml"
        output=$("$program" --config "$work/varavedd.toml" 2>&1) && fail "varavedd takes a bad file"
        [ "$(printf '%s\n' "$output" | wc -l)" -eq 1 ] || fail "varavedd says: $output"
        [[ $output == *"$work/varavedd.toml: line 3: "*bogus* ]] || fail "varavedd says: $output"
        ;;
    varaved-rendezvous)
        printf 'port = 8890\n# comment\nexpire = many\n' >"$work/rendezvous.conf"
        output=$("$program" -a 127.0.0.1 --config "$work/rendezvous.conf" 2>&1) &&
            fail "rendezvous takes a bad file"
        [[ $output == *"$work/rendezvous.conf line 3: "* ]] || fail "rendezvous says: $output"
        ;;
    esac
done
echo "$# programs checked, $failures failures"
[ "$failures" -eq 0 ]
