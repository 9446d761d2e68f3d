#!/usr/bin/env bash
# The appointment changes through the real server on a busy practice's year, mails switched off: the edit
# page's save (a shorter interval, so the revision number grows), the cancellation page (AJAX), each on an
# appointment of its own, and the declaration of a two-week absence that cancels a practitioner's
# appointments. One request at a time, as a user sends them; each line gives the median and the 95th
# percentile of the server's answer time seen by curl, and the answers that were not the expected ones.
# On PostgreSQL (sessions and caches in Redis) and on SQLite (a file, sessions in memory as the desktop
# keeps them). Environment: BENCH_SERVER_THREADS (4).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
source "$bench_root/scripts/lib.sh"
server_threads=${BENCH_SERVER_THREADS:-4}

cmake --build "$bench_root/build" --target planning_changes_bench -j "${QN_JOBS:-3}" >/dev/null
program=$bench_root/build/bench/planning_changes_bench

chmod 755 "$bench_tmp"
pg_port=$(qn_free_port)
redis_port=$(qn_free_port)
QN_PG_OPTIONS="-c fsync=off -c synchronous_commit=off" qn_start_postgres "$bench_tmp/pg" "$pg_port" quillarion_bench
qn_start_redis "$bench_tmp/redis" "$redis_port" volatile
stop_all() {
  bench_stop_server
  qn_stop_redis "$redis_port"
  qn_stop_postgres "$bench_tmp/pg"
  bench_cleanup
}
trap stop_all EXIT

# report LABEL EXPECTED_STATUS FILE: FILE holds "STATUS SECONDS" per request.
report() {
  sort -k2 -g "$3" | awk -v label="$1" -v want="$2" '
    { t[NR] = $2 * 1000; if ($1 != want) bad++ }
    END { p95 = int(NR * 0.95); if (p95 < 1) p95 = 1
          printf "%-44s %5d requests   p50 %7.2f ms   p95 %7.2f ms   unexpected %d\n", label, NR, t[int((NR + 1) / 2)],
          t[p95], bad + 0 }'
}

run() {  # run LABEL DATABASE_URL REDIS_URL|memory
  local label=$1 log=$bench_tmp/server-$1.log cookie secretary times
  rm -f "$bench_tmp"/edits.txt "$bench_tmp"/cancels.txt "$bench_tmp"/absences.txt
  bench_serve "$log" "$program" "$2" "$3" "$server_threads" || exit 1
  grep -E '^(Edits|Cancellations|Absences):' "$log" | sed "s/^/$label: /"
  cookie=$(bench_sign_in agenda0 "mot de passe du banc")
  secretary=$(bench_sign_in secretariat "mot de passe du banc")
  [ -n "$cookie" ] && [ -n "$secretary" ] || { echo "sign-in failed" >&2; exit 1; }

  times=$bench_tmp/edit-times.txt
  : >"$times"
  while read -r id patient practitioner start end; do
    curl -s -o /dev/null -w '%{http_code} %{time_total}\n' -H "Cookie: $cookie" \
      --data-urlencode "patient_id=$patient" --data-urlencode "orthoptiste_id=$practitioner" \
      --data-urlencode "date_debut=$start" --data-urlencode "date_fin=$end" --data-urlencode "motif=Séance modifiée" \
      --data-urlencode "statut=confirmé" "$bench_url/planning/rdv/$id/modifier" >>"$times"
  done <"$bench_tmp/edits.txt"
  report "$label edit page save" 302 "$times"

  times=$bench_tmp/cancel-times.txt
  : >"$times"
  while read -r id; do
    curl -s -o /dev/null -w '%{http_code} %{time_total}\n' -H "Cookie: $cookie" -H 'X-Requested-With: XMLHttpRequest' \
      -X POST "$bench_url/planning/rdv/$id/annuler" >>"$times"
  done <"$bench_tmp/cancels.txt"
  report "$label cancellation" 200 "$times"

  times=$bench_tmp/absence-times.txt
  : >"$times"
  while read -r practitioner first last; do
    curl -s -o /dev/null -w '%{http_code} %{time_total}\n' -H "Cookie: $secretary" \
      --data-urlencode "orthoptiste_id=$practitioner" --data-urlencode "date_debut=$first" --data-urlencode "date_fin=$last" \
      --data-urlencode "type_duree=journee" --data-urlencode "is_all_day=y" --data-urlencode "type_absence=congé" \
      --data-urlencode "motif=Congés d'été" "$bench_url/planning/absence/nouvelle" >>"$times"
  done <"$bench_tmp/absences.txt"
  report "$label two-week absence declaration" 302 "$times"
  bench_stop_server
}

echo "one request at a time; server: ${server_threads} workers; $(nproc) cores"
run postgresql "postgresql://quillarion@127.0.0.1:$pg_port/quillarion_bench" "redis://127.0.0.1:$redis_port/0"
run sqlite "sqlite:///$bench_tmp/planning_changes.sqlite3" memory
