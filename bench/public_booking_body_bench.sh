#!/usr/bin/env bash
# The public booking endpoint (/book) and the patient check (/check-patient) posted a newcomer's body whose
# patient data has 1,000 members (11 KB: within the booking's body limit, parsed, then refused 400 for its
# data; over the patient check's 8 KB limit, refused 413 unread) and
# 100,000 members (1.3 MB: refused 413 from the head, unread), each from its own forwarded address, through
# the real server on SQLite with sessions in memory: the answer's status and its time, best, median and
# worst of BENCH_ROUNDS (20). Before the route limits and the member bound, 80,000 members held a worker 13 s.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
source "$bench_root/scripts/lib.sh"
rounds=${BENCH_ROUNDS:-20}

command -v curl >/dev/null || { echo "curl is missing (Debian package curl)" >&2; exit 1; }
QN_JOBS=${QN_JOBS:-3} qn_build build public_booking_bench >/dev/null
program=${BENCH_PROGRAM:-$bench_root/build/bench/public_booking_bench}
trap 'bench_stop_server; bench_cleanup' EXIT

# {"practitioner_id":..., "patient_data": {"k0":"v", ...}} with N members.
body() {
  local members=$1 who=$2 prestation=$3
  python3 - "$members" "$who" "$prestation" <<'PY'
import json, sys
n, who, prestation = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
data = {"k%d" % i: "v" for i in range(n)}
print(json.dumps({"practitioner_id": who, "prestation_id": prestation, "slot_datetime": "2031-03-10T09:30:00",
                  "patient_data": data}, separators=(",", ":")), end="")
PY
}

TRUSTED_PROXY_CIDRS=127.0.0.1/32 RATELIMIT_DEFAULT_PER_MINUTE=100000 bench_serve "$bench_tmp/server.log" "$program" \
  "sqlite:///$bench_tmp/bench.sqlite3" - 8
read -r _ cabinet who prestation _ <<<"$(grep '^BOOKING ' "$bench_tmp/server.log")"
echo "uptime: $(uptime)"
address=0
for members in 1000 100000; do
  body "$members" "$who" "$prestation" >"$bench_tmp/body.json"
  for route in book check-patient; do
    times=()
    statuses=
    for _ in $(seq 1 "$rounds"); do
      address=$((address + 1))
      out=$(curl -s -o /dev/null -w '%{http_code} %{time_total}' -H 'Content-Type: application/json' \
        -H "X-Forwarded-For: 198.51.$((address / 250)).$((address % 250 + 1))" \
        --data-binary @"$bench_tmp/body.json" "$bench_url/public/rdv/api/$cabinet/$route")
      statuses+=" ${out%% *}"
      times+=("${out##* }")
    done
    sorted=$(printf '%s\n' "${times[@]}" | sort -n)
    printf '%-14s %7d members (%8d bytes): status %s; seconds best %s, median %s, worst %s\n' "$route" "$members" \
      "$(stat -c %s "$bench_tmp/body.json")" "$(tr ' ' '\n' <<<"$statuses" | sort -u | tr '\n' ' ')" \
      "$(head -n 1 <<<"$sorted")" "$(sed -n "$(((rounds + 1) / 2))p" <<<"$sorted")" "$(tail -n 1 <<<"$sorted")"
  done
done
