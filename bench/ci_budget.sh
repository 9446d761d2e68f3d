#!/usr/bin/env bash
# What CI costs on a small machine: runs .ci/run from a fresh clone of the current commit, pinned to two
# cores, once with an empty compiler cache and once with the shared (warm) one, and prints the build and
# test minutes, the load the machine had, and the twenty slowest tests.
#
#   bench/ci_budget.sh [cold|warm|both] [CTEST_ARGUMENT...]     (both by default)
#
# Further arguments go to .ci/run (hence to ctest), to measure a part of the suite: ... warm -L unit.
# QN_BUDGET_CPUS picks the cores (0,1 by default), QN_BUDGET_REF the commit (HEAD). The clone is removed at
# the end; its logs are kept under $TMPDIR/qn-ci-budget.* and named in the report. A full cold run takes
# about as long as a cold build on two cores (see README) plus the suite.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
mode=${1:-both}
ctest_args=("${@:2}")
cpus=${QN_BUDGET_CPUS:-0,1}
ref=${QN_BUDGET_REF:-HEAD}
case $mode in cold | warm | both) ;; *)
  echo "usage: $0 [cold|warm|both]" >&2
  exit 2
  ;;
esac
ncpus=$(awk -F, '{ n = 0; for (i = 1; i <= NF; i++) { if (split($i, r, "-") == 2) n += r[2] - r[1] + 1; else n++ } print n }' <<<"$cpus")

logs=$(mktemp -d "${TMPDIR:-/tmp}/qn-ci-budget.XXXXXX")
clone=
cold_cache=
cleanup() {
  [ -n "$clone" ] && rm -rf "$clone"
  [ -n "$cold_cache" ] && rm -rf "$cold_cache"
  return 0
}
trap cleanup EXIT

minutes() { awk -v s="$1" 'BEGIN { printf "%.1f", s / 60 }'; }

# The slowest tests of a CTest log, as "seconds name".
slowest() {
  awk '/^[0-9]+\/[0-9]+ Test: / { sub(/^[0-9]+\/[0-9]+ Test: /, ""); sub(/  # GetParam\(\) = .*/, ""); name = $0 }
       /^Test time = / { if (name != "") printf "%9.1f s  %s\n", $4, name; name = "" }' "$1" | sort -rn | head -n 20
}

run_variant() {
  local variant=$1 status=0 start built tested
  clone=$(mktemp -d "${TMPDIR:-/tmp}/qn-ci-clone.XXXXXX")
  git clone -q --no-hardlinks "$root" "$clone"
  git -C "$clone" checkout -q "$(git -C "$root" rev-parse "$ref")"
  # Front-end packages are not committed: the clone fetches them like a new checkout would.
  local env=(QN_JOBS="$ncpus")
  if [ "$variant" = cold ]; then
    cold_cache=$(mktemp -d "${TMPDIR:-/tmp}/qn-ci-ccache.XXXXXX")
    env+=(CCACHE_DIR="$cold_cache")
  fi
  echo "== $variant: cores $cpus, clone $clone, load $(cut -d' ' -f1-3 /proc/loadavg)"

  start=$(date +%s)
  # The build alone first (same flags as CI), so that its minutes are told apart from the suite's.
  if ! (cd "$clone" && env "${env[@]}" taskset -c "$cpus" bash -c 'source scripts/lib.sh && scripts/setup && qn_build build' \
    >"$logs/$variant-build.log" 2>&1 </dev/null); then
    status=1
  fi
  built=$(($(date +%s) - start))

  start=$(date +%s)
  if [ $status -eq 0 ] && ! (cd "$clone" && env "${env[@]}" taskset -c "$cpus" .ci/run "${ctest_args[@]}" >"$logs/$variant-test.log" 2>&1 </dev/null); then
    status=1
  fi
  tested=$(($(date +%s) - start))

  echo "   build: $(minutes $built) min, tests: $(minutes $tested) min, total: $(minutes $((built + tested))) min," \
    "load at the end $(cut -d' ' -f1-3 /proc/loadavg), $([ $status -eq 0 ] && echo passed || echo FAILED)"
  grep -E '^[0-9]+% tests passed|tests failed out of' "$logs/$variant-test.log" | sed 's/^/   /' || true
  if [ -f "$clone/build/Testing/Temporary/LastTest.log" ]; then
    cp "$clone/build/Testing/Temporary/LastTest.log" "$logs/$variant-LastTest.log"
    echo "   twenty slowest tests:"
    slowest "$logs/$variant-LastTest.log" | sed 's/^/   /'
  fi
  echo "   logs: $logs/$variant-*.log"
  cleanup
  clone= cold_cache=
  return $status
}

overall=0
if [ "$mode" = cold ] || [ "$mode" = both ]; then run_variant cold || overall=1; fi
if [ "$mode" = warm ] || [ "$mode" = both ]; then run_variant warm || overall=1; fi
exit $overall
