# What an eavesdropper on the public side holds of the laboratory's traffic: captures
# with tcpdump, the UDP payloads in them, the legacy messages deciphered, and whether the
# secrets of a test ($account, $password, $pattern) are among them. Sourced by the
# laboratory tests after scripts/lab, with their pass and fail lines.

pass() { printf 'PASS  %s\n' "$*"; }
# Ends the test with the logs of the gateway and the clients.
fail() {
  printf 'FAIL  %s\n' "$1"
  for log in "$LAB_DIR"/gateway.log "$LAB_DIR"/client*.log; do
    [[ -f $log ]] || continue
    printf -- '--- %s\n' "${log##*/}"
    sed 's/^/        /' "$log"
  done
  exit 1
}

hex() { printf %s "$1" | od -An -v -tx1 | tr -d ' \n'; }

# tcpdump in namespace $1 on $2 into $LAB_DIR/$3.pcap; capture_stop ends it.
capture_start() {
  lab_spawn "$1" "$LAB_DIR/$3.tcpdump" tcpdump -i "$2" -U -w "$LAB_DIR/$3.pcap" "${@:4}"
  capture_pid=$LAB_PID
  lab_wait_for 10 grep -q 'listening on' "$LAB_DIR/$3.tcpdump" || fail "tcpdump did not start"
}
capture_stop() {
  sleep 1
  kill -INT "$capture_pid"
  wait "$capture_pid" 2>/dev/null
}
# "SOURCE DESTINATION PAYLOAD-HEX" for every UDP datagram of a capture. The capture on a
# virtual link sees a segmentation-offloaded send as one packet: a run of peer datagrams
# ('P' 1 0x2010, then the payload's length) is cut back into the datagrams the wire carries.
udp_payloads() {
  tcpdump -r "$LAB_DIR/$1.pcap" -nn -x udp 2>/dev/null | awk '
    function number(h,  i, n) {
      n = 0
      for (i = 1; i <= length(h); i++) n = n * 16 + index("0123456789abcdef", substr(h, i, 1)) - 1
      return n
    }
    function emit(  ihl, payload, size) {
      if (hex == "") return
      ihl = index("0123456789abcdef", substr(hex, 2, 1)) - 1
      payload = substr(hex, (ihl * 4 + 8) * 2 + 1)
      while (substr(payload, 1, 8) == "50012010" && length(payload) > 16) {
        size = (8 + number(substr(payload, 9, 4))) * 2
        if (size >= length(payload)) break
        print source, destination, substr(payload, 1, size)
        payload = substr(payload, size + 1)
      }
      print source, destination, payload
      hex = ""
    }
    /^[0-9]/ { emit(); source = $3; destination = $5; sub(/:$/, "", destination); next }
    { for (i = 2; i <= NF; i++) hex = hex $i }
    END { emit() }'
}
# What an eavesdropper holds of a capture: every payload, and every legacy message in
# it deciphered (the key table is in every binary).
eavesdropped() {
  udp_payloads "$1" | cut -d' ' -f3
  udp_payloads "$1" | cut -d' ' -f3 | "$LAB_BUILD/tools/varaved-forge" --read-legacy 2>/dev/null
}
# Each secret: whether it is in what was eavesdropped ("yes"/"no" a line).
secrets_found() {
  local seen secret
  seen=$(eavesdropped "$1")
  for secret in "$(hex "$account")" "$(hex "$password")" "$pattern"; do
    if grep -q "$secret" <<<"$seen"; then echo yes; else echo no; fi
  done | paste -sd' '
}
