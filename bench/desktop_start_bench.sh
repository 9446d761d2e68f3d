#!/usr/bin/env bash
# Time from launching the desktop edition to its first page served on the loopback port, and its resident
# memory after that page: without the window (desktop_start_bench, the shell's start minus Qt) on a new data
# folder and on one already set up, then with the window under a virtual display (the time until the window
# has loaded the first-run page, and the memory of the program and of the web engine's helper processes);
# then a secondary workstation's first page, through the listener of that practice shared on loopback.
# Then the window's memory 10 s after large answers. Environment: BENCH_RUNS (5); BENCH_DESKTOP_BINARY
# (another build of the desktop program, for a before/after comparison: a copy kept in build/);
# BENCH_SMAPS=1 (the program's memory by mapping), BENCH_TIMELINE=1 (each window run's steps from the
# launch), BENCH_WINDOW_ONLY=1 (the window runs alone).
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

echo "desktop start, $runs runs each, median (min-max); $(nproc) cores; $(uptime)"
kinds=(new existing)
[ "${BENCH_WINDOW_ONLY:-0}" = 1 ] && kinds=()
for kind in "${kinds[@]}"; do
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
# The window stays open on its first page for 10 s (a condition of the page, polled by the report mode),
# then the report is taken and the window closes.
idle_steps='[{"until": "(window.__qnIdleSince = window.__qnIdleSince || Date.now(), Date.now() - window.__qnIdleSince >= 10000)"}]'

# smaps_breakdown PID: the process's memory by kind of mapping, in MB: resident, then proportional (pages
# shared with other processes, such as the web engine's code with its helpers, divided among them).
smaps_breakdown() {
  awk '
    /^[0-9a-f]+-[0-9a-f]+ / { path = ""; for (i = 6; i <= NF; i++) path = path (i > 6 ? " " : "") $i; next }
    /^(Rss|Pss):/ {
      kind = "other files"
      if (path == "") kind = "anonymous (malloc arenas, frame images, Chromium heaps, thread stacks)"
      else if (path == "[heap]") kind = "[heap] (brk)"
      else if (path ~ /^\[stack/) kind = "main stack"
      else if (path ~ /dri|gallium|LLVM|mesa|libGLX|libglapi|libEGL|libGL/) kind = "Mesa/llvmpipe and GL libraries"
      else if (path ~ /libQt6WebEngineCore/) kind = "Qt WebEngine code"
      else if (path ~ /libQt6/) kind = "other Qt libraries"
      else if (path ~ /\.(ttf|otf|ttc|pfb)$/) kind = "fonts"
      else if (path ~ /org\.chromium/) kind = "web engine tiles (shared memory with the renderer)"
      else if (path ~ /memfd:xorg/) kind = "window backing store (shared with the X server)"
      else if (path ~ /memfd:|\/dev\/shm|SYSV|\/dev\/dri/) kind = "other shared memory"
      else if (path ~ /\.pak$|icudtl|qtwebengine/) kind = "web engine resources (.pak, ICU)"
      else if (path ~ /quillarion-desktop/) kind = "program"
      else if (path ~ /\.so/) kind = "other libraries"
      if ($1 == "Rss:") rss[kind] += $2; else pss[kind] += $2
    }
    END { for (k in rss) printf "      %6.1f MB resident %6.1f MB proportional  %s\n", rss[k] / 1024, pss[k] / 1024, k }' "/proc/$1/smaps" | sort -rn
}

# The desktop program measured: BENCH_DESKTOP_BINARY runs another build of it (an earlier copy kept beside
# this one in build/, so that it finds the same files), for a before/after comparison in the same minute.
desktop_binary=${BENCH_DESKTOP_BINARY:-$bench_root/build/quillarion-desktop}

# window DATA_HOME [STEPS]: launches the program with its window, answers "SPLASH_MS PAGE_MS RSS_KB HELPERS_KB
# IDLE_RSS_KB IDLE_HELPERS_KB IDLE_PSS_KB IDLE_HELPERS_PSS_KB HELPERS" (the splash's first paint and the first
# page shown, from the launch; the resident memory at the first page and after 10 s idle on it, and then the
# proportional share too: pages shared between the processes, such as the web engine's code, divided among
# them). BENCH_SMAPS=1: the program's resident
# memory by mapping after 9 s idle, on standard error.
window() {
  local home=$1 steps=${2:-$idle_steps} report=$1.json start pid
  start=$(now_ms)
  XDG_DATA_HOME=$home QUILLARION_WINDOW_REPORT=$report QUILLARION_WINDOW_STEPS=$steps \
    "$desktop_binary" >/dev/null 2>&1 &
  pid=$!
  if [ "${BENCH_SMAPS:-0}" = 1 ]; then
    until grep -qs memory_at_first_page "$report"; do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    sleep 9
    if kill -0 "$pid" 2>/dev/null; then
      echo "    $(basename "$home"): program memory by mapping after 9 s idle" >&2
      smaps_breakdown "$pid" >&2
    fi
  fi
  wait "$pid" || true
  node -e 'const r = require(process.argv[1]); if (!r.loaded) process.exit(1);
    const first = r.memory_at_first_page, end = r.memory_at_end;
    const t = r.timeline || {}, at = k => (t[k] ? t[k] - process.argv[2] : "-");
    if (process.env.BENCH_TIMELINE === "1")
      console.error("    timeline (ms from launch): settings read " + at("settings_read") + ", splash painted " +
        (r.splash_painted_at_ms - process.argv[2]) + ", back end built " + at("backend_built") + ", server started " +
        at("server_started") + ", network started " + at("network_started") + ", window built " + at("window_built") +
        ", page load started " + at("page_load_started") + ", first page loaded " + at("first_page_loaded"));
    console.log(r.splash_painted_at_ms - process.argv[2], r.loaded_at_ms - process.argv[2], first.rss_kb,
      first.helpers_rss_kb, end.rss_kb, end.helpers_rss_kb, end.pss_kb, end.helpers_pss_kb, end.helpers.length)' \
    "$report" "$start"
}

mb() { echo $(($(printf '%s\n' "$@" | median) / 1024)); }

patients=${BENCH_PATIENTS:-2000}
for kind in new busy; do
  splashes=() times=() mems=() helpers=() idle_mems=() idle_helpers=() idle_pss=() idle_helpers_pss=()
  for i in $(seq "$runs"); do
    home=$bench_tmp/window-$kind-$i
    [ "$kind" = busy ] && "$bench_root/build/bench/desktop_start_bench" seed "$home/quillarion-prototype" "$patients" 2>/dev/null
    read -r splash loaded kb helper idle_kb idle_helper pss helper_pss count < <(window "$home")
    splashes+=("$splash") times+=("$loaded") mems+=("$kb") helpers+=("$helper") idle_mems+=("$idle_kb")
    idle_helpers+=("$idle_helper") idle_pss+=("$pss") idle_helpers_pss+=("$helper_pss")
  done
  printf '  with window (Xvfb), %-4s data folder: splash painted %s ms, first page shown %s ms (%s-%s)\n' \
    "$kind" "$(printf '%s\n' "${splashes[@]}" | median)" \
    "$(printf '%s\n' "${times[@]}" | median)" "$(printf '%s\n' "${times[@]}" | sort -n | head -1)" \
    "$(printf '%s\n' "${times[@]}" | sort -n | tail -1)"
  printf '    resident at first page: program %s MB, %s web engine helpers %s MB; after 10 s idle: program %s MB (%s-%s), helpers %s MB; proportional share after 10 s: program %s MB, helpers %s MB\n' \
    "$(mb "${mems[@]}")" "$count" "$(mb "${helpers[@]}")" "$(mb "${idle_mems[@]}")" \
    "$(($(printf '%s\n' "${idle_mems[@]}" | sort -n | head -1) / 1024))" \
    "$(($(printf '%s\n' "${idle_mems[@]}" | sort -n | tail -1) / 1024))" "$(mb "${idle_helpers[@]}")" \
    "$(mb "${idle_pss[@]}")" "$(mb "${idle_helpers_pss[@]}")"
done
[ "$kind" = busy ] && echo "  (busy: $patients patients with a year of records; its first page is the sign-in page)"

# What large answers leave behind: from the first page, 24 fetches side by side of the largest static file
# (4.8 MB, read into memory by a worker for each answer, as the accounting table's or the planning's large
# answers are built), then 10 s still; the program's memory then.
largest=$(cd "$bench_root/app/static" && find -L . -type f -printf '%s %P\n' | sort -rn | head -n 1 | cut -d' ' -f2)
fetch_steps='[{"until": "(window.__qnA = window.__qnA || Date.now(), Date.now() - window.__qnA >= 2000)"},
  {"js": "window.__qnDone = 0; Promise.all(Array.from({length: 24}, (_, i) => fetch(\"/static/'"$largest"'?n=\" + i, {cache: \"no-store\"}).then(r => r.arrayBuffer()))).then(() => window.__qnDone = Date.now()); 1"},
  {"until": "window.__qnDone && Date.now() - window.__qnDone >= 10000"}]'
after=() after_pss=()
for i in $(seq "$runs"); do
  read -r _ _ _ _ kb _ pss _ _ < <(window "$bench_tmp/window-fetches-$i" "$fetch_steps")
  after+=("$kb") after_pss+=("$pss")
done
printf '  with window, 10 s after 24 fetches of %s side by side: program %s MB resident (%s-%s), %s MB proportional\n' \
  "$largest" "$(mb "${after[@]}")" "$(($(printf '%s\n' "${after[@]}" | sort -n | head -1) / 1024))" \
  "$(($(printf '%s\n' "${after[@]}" | sort -n | tail -1) / 1024))" "$(mb "${after_pss[@]}")"

[ "${BENCH_WINDOW_ONLY:-0}" = 1 ] && { echo "  $(uptime)"; exit 0; }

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
  XDG_DATA_HOME=$secondary_home QUILLARION_WINDOW_REPORT=$secondary_home/report.json "$desktop_binary" >/dev/null 2>&1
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
echo "  $(uptime)"
