#!/usr/bin/env bash
# CPU cost of a cold build: builds the working tree, or REV exported with git archive, in a scratch folder
# without ccache, with the flags scripts/test uses (RelWithDebInfo, warnings as errors), the program, the
# tests, the desktop window when Qt is present and the benches. Prints the CPU seconds (user + system) of
# every compile and link, in all, per top folder, and the slowest translation units.
# Usage: bench/build_cost.sh [REV]. Environment: QN_JOBS (nproc), BUILD_COST_TOP (15),
# BUILD_COST_KEEP=1 keeps the scratch folder (its path is printed), BUILD_COST_CXXFLAGS adds compile flags
# (for instance -ftime-report; its reports land in the build log kept in the scratch folder),
# BUILD_COST_TARGETS (all benches).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
rev=${1:-}
jobs=${QN_JOBS:-$(nproc)}
top=${BUILD_COST_TOP:-15}

work=$(mktemp -d /tmp/qn-build-cost.XXXXXX)
if [ "${BUILD_COST_KEEP:-}" = 1 ]; then
  echo "scratch folder: $work"
else
  trap 'rm -rf "$work"' EXIT
fi

src=$root
if [ -n "$rev" ]; then
  src=$work/src
  mkdir -p "$src"
  git -C "$root" archive "$rev" | tar -x -C "$src"
fi

# The compiler itself is wrapped, not launched: the tree's CMakeLists may set its own launcher (ccache),
# which is then disabled and only execs the wrapper. Links go through the same driver. The time of the
# driver covers its children (cc1plus, as, ld).
log=$work/cost.log
mkdir -p "$work/bin"
for tool in g++:c++ gcc:cc; do
  name=${tool%%:*} real=$(command -v "${tool##*:}")
  cat >"$work/bin/$name" <<EOF
#!/usr/bin/env bash
out='' source='' kind=link prev=''
for a in "\$@"; do
  case \$prev in -o) out=\$a ;; -c) source=\$a ;; esac
  [ "\$a" = -c ] && kind=compile
  prev=\$a
done
t=\$(mktemp)
rc=0
/usr/bin/time -f '%U %S' -o "\$t" "$real" "\$@" || rc=\$?
[ -f "$log" ] && printf '%s %s %s %s\n' "\$(tail -n 1 "\$t")" "\$kind" "\$out" "\${source:--}" >>"$log"
rm -f "\$t"
exit \$rc
EOF
  chmod +x "$work/bin/$name"
done

export CCACHE_DISABLE=1
gen=()
command -v ninja >/dev/null 2>&1 && gen=(-G Ninja)
cmake -S "$src" -B "$work/build" "${gen[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQN_WERROR=ON \
  -DCMAKE_CXX_COMPILER="$work/bin/g++" -DCMAKE_C_COMPILER="$work/bin/gcc" \
  -DCMAKE_CXX_COMPILER_LAUNCHER= -DCMAKE_C_COMPILER_LAUNCHER= \
  ${BUILD_COST_CXXFLAGS:+"-DCMAKE_CXX_FLAGS=$BUILD_COST_CXXFLAGS"} >"$work/configure.log"
: >"$log"
start=$(date +%s.%N)
if ! cmake --build "$work/build" -j "$jobs" --target ${BUILD_COST_TARGETS:-all benches} >"$work/build.log" 2>&1; then
  tail -n 40 "$work/build.log" >&2
  echo "build failed (log: $work/build.log)" >&2
  trap - EXIT
  exit 1
fi
wall=$(echo "$(date +%s.%N) - $start" | bc)

echo "tree: ${rev:-working tree at $(git -C "$root" rev-parse --short HEAD)}, -j $jobs, $(nproc) cores"
# Each line: user sys kind output source. Outputs are relative to the build folder: objects of a target
# declared in tests/ or bench/ live under that folder; the others name their target in CMakeFiles/T.dir.
awk -v src="$src/" -v top="$top" -v wall="$wall" '
function folder(kind, out, source,   t) {
  if (out ~ /^tests\//) return "tests"
  if (out ~ /^bench\//) return "bench"
  if (kind == "link") return out ~ /desktop/ ? "desktop" : "launcher"
  if (index(source, src) == 1) {
    t = substr(source, length(src) + 1)
    sub(/\/.*/, "", t)
    if (t == "framework" || t == "app" || t == "config" || t == "desktop" || t == "launcher") return t
  }
  t = out
  sub(/^CMakeFiles\//, "", t)
  sub(/\.dir\/.*/, "", t)
  sub(/_autogen\/.*/, "", t)
  if (t == "qn_framework") return "framework"
  if (t == "qn_app") return "app"
  if (t == "qn_config") return "config"
  if (t ~ /desktop/) return "desktop"
  if (t == "quillarion") return "launcher"
  return "other"
}
{
  cpu = $1 + $2
  f = folder($3, $4, $5)
  total += cpu
  if ($3 == "link") { lnk[f] += cpu; nlink[f]++ } else { comp[f] += cpu; ncomp[f]++ }
  seen[f] = 1
  if ($3 == "compile") {
    name = ($5 != "-" && index($5, src) == 1) ? substr($5, length(src) + 1) : $4
    print cpu, name > "/dev/stderr"
  }
}
END {
  printf "CPU seconds in all: %.1f (%.1f min), wall %.0f s\n", total, total / 60, wall
  printf "%-10s %10s %6s %10s %6s %10s\n", "folder", "compile s", "TUs", "link s", "links", "total s"
  n = split("framework app config desktop launcher tests bench other", order, " ")
  for (i = 1; i <= n; i++) {
    f = order[i]
    if (!(f in seen)) continue
    printf "%-10s %10.1f %6d %10.1f %6d %10.1f\n", f, comp[f], ncomp[f], lnk[f], nlink[f], comp[f] + lnk[f]
  }
}' "$log" 2>"$work/units.txt"
echo "slowest translation units (CPU s):"
sort -rn "$work/units.txt" | head -n "$top" | awk '{ printf "  %7.1f  %s\n", $1, $2 }'
