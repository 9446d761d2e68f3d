#!/usr/bin/env bash
# Time from launching the desktop edition to its first page served on the loopback port, and its resident
# memory after that page: without the window (desktop_start_bench, the shell's start minus Qt) on a new data
# folder and on one already set up, then with the window under a virtual display (the time until the window
# has loaded the first-run page, and the memory of the program and of the web engine's helper processes);
# then a secondary workstation's first page, through the listener of that practice shared on loopback.
# Environment: BENCH_RUNS (5).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
runs=${BENCH_RUNS:-5}
cmake --build "$bench_root/build" --target desktop_start_bench quillarion-desktop -j "${QN_JOBS:-3}" >/dev/null

now_ms() { echo $(($(date +%s%N) / 1000000)); }
rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
median() { sort -n | awk '{a[NR] = $1} END {print (NR % 2) ? a[(NR + 1) / 2] : int((a[NR / 2] + a[NR / 2 + 1]) / 2)}'; }

# headless DATA: launches, waits for the first page (the root, redirected to the setup page, with the token),
# prints "MILLISECONDS RSS_KB", stops the program.
headless() {
  local data=$1 out=$bench_tmp/headless.out start line url token status pid
  : >"$out"
  start=$(now_ms)
  "$bench_root/build/bench/desktop_start_bench" "$data" >"$out" 2>"$bench_tmp/headless.err" &
  pid=$!
  until line=$(grep -m 1 '^http://' "$out") && [ -n "$line" ]; do
    kill -0 "$pid" 2>/dev/null || { cat "$bench_tmp/headless.err" >&2; return 1; }
    sleep 0.005
  done
  url=${line% *}
  token=${line#* }
  status=$(curl -s -o /dev/null -L -w '%{http_code}' -H "X-Quillarion-Desktop: $token" "$url/")
  local elapsed=$(($(now_ms) - start))
  [ "$status" = 200 ] || { echo "first page: status $status" >&2; return 1; }
  echo "$elapsed $(rss_kb "$pid")"
  kill -TERM "$pid"
  wait "$pid"
}

echo "desktop start, $runs runs each, median (min-max); $(nproc) cores"
for kind in new existing; do
  times=() mems=()
  for i in $(seq "$runs"); do
    data=$bench_tmp/$kind-$i/data
    [ "$kind" = existing ] && { headless "$data" >/dev/null; }
    read -r ms kb < <(headless "$data")
    times+=("$ms") mems+=("$kb")
  done
  printf '  without window, %-8s data folder: first page %s ms (%s-%s), resident %s MB after it\n' "$kind" \
    "$(printf '%s\n' "${times[@]}" | median)" "$(printf '%s\n' "${times[@]}" | sort -n | head -1)" \
    "$(printf '%s\n' "${times[@]}" | sort -n | tail -1)" "$(($(printf '%s\n' "${mems[@]}" | median) / 1024))"
done

# The virtual display is started once, outside the timing.
Xvfb -displayfd 3 -screen 0 1280x1024x24 3>"$bench_tmp/display" >/dev/null 2>&1 &
xvfb_pid=$!
trap 'kill "$xvfb_pid" 2>/dev/null; bench_cleanup' EXIT
until [ -s "$bench_tmp/display" ]; do sleep 0.05; done
export DISPLAY=:$(cat "$bench_tmp/display")
# Chromium's sandbox needs user namespaces that a container may not give.
export QTWEBENGINE_CHROMIUM_FLAGS="--no-sandbox"
# window DATA_HOME: launches the program with its window, answers "SPLASH_MS PAGE_MS RSS_KB HELPERS_KB"
# (the splash's first paint and the first page shown, from the launch).
window() {
  local home=$1 report=$1.json start
  start=$(now_ms)
  XDG_DATA_HOME=$home QUILLARION_WINDOW_REPORT=$report "$bench_root/build/quillarion-desktop" >/dev/null 2>&1
  node -e 'const r = require(process.argv[1]); if (!r.loaded) process.exit(1);
    console.log(r.splash_painted_at_ms - process.argv[2], r.loaded_at_ms - process.argv[2], r.rss_kb, r.helpers_rss_kb)' \
    "$report" "$start"
}

patients=${BENCH_PATIENTS:-2000}
for kind in new busy; do
  splashes=() times=() mems=() helpers=()
  for i in $(seq "$runs"); do
    home=$bench_tmp/window-$kind-$i
    [ "$kind" = busy ] && "$bench_root/build/bench/desktop_start_bench" seed "$home/quillarion-prototype" "$patients" 2>/dev/null
    read -r splash loaded kb helper < <(window "$home")
    splashes+=("$splash") times+=("$loaded") mems+=("$kb") helpers+=("$helper")
  done
  printf '  with window (Xvfb), %-4s data folder: splash painted %s ms, first page shown %s ms (%s-%s), resident %s MB, web engine helpers %s MB more\n' \
    "$kind" "$(printf '%s\n' "${splashes[@]}" | median)" \
    "$(printf '%s\n' "${times[@]}" | median)" "$(printf '%s\n' "${times[@]}" | sort -n | head -1)" \
    "$(printf '%s\n' "${times[@]}" | sort -n | tail -1)" "$(($(printf '%s\n' "${mems[@]}" | median) / 1024))" \
    "$(($(printf '%s\n' "${helpers[@]}" | median) / 1024))"
done
[ "$kind" = busy ] && echo "  (busy: $patients patients with a year of records; its first page is the sign-in page)"

# The same busy practice shared on a loopback port, and a secondary paired with it: the secondary's first
# page (the same sign-in page, through the listener, after its check of the main workstation).
secondary_home=$bench_tmp/secondary
mkdir -p "$secondary_home/quillarion-prototype" && chmod 700 "$secondary_home/quillarion-prototype"
export QUILLARION_CLIENT_ALLOW_LOOPBACK=1  # both workstations run on this machine
"$bench_root/build/bench/desktop_start_bench" listen "$bench_tmp/window-busy-$runs/quillarion-prototype" \
  "$secondary_home/quillarion-prototype" >"$bench_tmp/listen.out" 2>"$bench_tmp/listen.err" &
listen_pid=$!
until [ -s "$bench_tmp/listen.out" ]; do
  kill -0 "$listen_pid" 2>/dev/null || { cat "$bench_tmp/listen.err" >&2; exit 1; }
  sleep 0.05
done
times=() mems=() helpers=()
for i in $(seq "$runs"); do
  start=$(now_ms)
  XDG_DATA_HOME=$secondary_home QUILLARION_WINDOW_REPORT=$secondary_home/report.json "$bench_root/build/quillarion-desktop" >/dev/null 2>&1
  read -r loaded kb helper < <(node -e 'const r = require(process.argv[1]);
    if (!r.loaded || !/^https:.*\/auth\/login/.test(r.url)) process.exit(1);
    console.log(r.loaded_at_ms - process.argv[2], r.rss_kb, r.helpers_rss_kb)' "$secondary_home/report.json" "$start")
  times+=("$loaded") mems+=("$kb") helpers+=("$helper")
done
kill -TERM "$listen_pid"
wait "$listen_pid"
printf '  secondary workstation (Xvfb), paired with the busy practice on loopback: first page shown %s ms (%s-%s), resident %s MB, web engine helpers %s MB more\n' \
  "$(printf '%s\n' "${times[@]}" | median)" "$(printf '%s\n' "${times[@]}" | sort -n | head -1)" \
  "$(printf '%s\n' "${times[@]}" | sort -n | tail -1)" "$(($(printf '%s\n' "${mems[@]}" | median) / 1024))" \
  "$(($(printf '%s\n' "${helpers[@]}" | median) / 1024))"

read -r made ms < <("$bench_root/build/bench/desktop_start_bench" recurring "$bench_tmp/recurring" 200 2>/dev/null)
echo "  recurring-expense pass, 200 monthly templates ten years behind: $made expenses in $ms ms"

read -r pair_ms probe_ms < <(QUILLARION_CLIENT_ALLOW_LOOPBACK=1 "$bench_root/build/bench/desktop_start_bench" pairing "$bench_tmp/pairing" 20 2>/dev/null)
echo "  secondary workstation on loopback: pairing end to end $pair_ms ms, probe at start $probe_ms ms (medians of 20)"
