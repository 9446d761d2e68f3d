# Shared by scripts/run and scripts/test: build, and start PostgreSQL and the two Redis servers on loopback.
# shellcheck shell=bash

qn_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# ccache reuses objects across clones of the tree (CI builds a fresh clone beside earlier ones).
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$qn_root}

# qn_build [DIR [TARGET [CMAKE_OPTION...]]]: builds into DIR under the tree (build/ by default) the whole
# tree, or only TARGET when it is not empty (scripts/run builds the program alone); the options apply when
# DIR is configured the first time. Warnings are errors in every build (QN_WERROR=OFF to relax one build
# folder): scripts/run, scripts/test and CI then compile with the same flags and share the compiler cache.
qn_build() {
  local dir=${1:-build} gen=()
  command -v ninja >/dev/null 2>&1 && gen=(-G Ninja)
  if [ ! -f "$qn_root/$dir/CMakeCache.txt" ]; then
    cmake -S "$qn_root" -B "$qn_root/$dir" "${gen[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DQN_WERROR="${QN_WERROR:-ON}" "${@:3}" >/dev/null
  elif [ -n "${QN_WERROR:-}" ] && ! grep -qx "QN_WERROR:BOOL=$QN_WERROR" "$qn_root/$dir/CMakeCache.txt"; then
    cmake -S "$qn_root" -B "$qn_root/$dir" -DQN_WERROR="$QN_WERROR" >/dev/null
  fi
  cmake --build "$qn_root/$dir" -j "${QN_JOBS:-$(nproc)}" ${2:+--target "$2"}
}

# qn_scaled SECONDS: SECONDS stretched by QN_TEST_TIME_SCALE (1 when unset), rounded up: the one factor
# scripts/test puts on every time limit of the suite.
qn_scaled() {
  awk -v s="$1" -v f="${QN_TEST_TIME_SCALE:-1}" \
    'BEGIN { if (f !~ /^[0-9]+(\.[0-9]*)?$/ || f < 1 || f > 100) f = 1; v = s * f; printf "%d\n", (v == int(v)) ? v : int(v) + 1 }'
}

# qn_free_port: a loopback port free now, below the kernel's range for outgoing connections (so that no
# client connection takes it before its service binds it) and never handed out twice to the same script
# (its ports are listed in ${TMPDIR:-/tmp}/qn-ports.PID, removed by a later call once that script is gone).
qn_free_port() {
  python3 - "${TMPDIR:-/tmp}/qn-ports.$$" <<'PY' 2>/dev/null || echo $((20000 + RANDOM % 12000))
import fcntl, glob, os, random, socket, sys
listed = sys.argv[1]
for f in glob.glob(os.path.join(os.path.dirname(listed), "qn-ports.*")):
    try:
        os.kill(int(f.rsplit(".", 1)[1]), 0)
    except ProcessLookupError:
        try:
            os.remove(f)
        except OSError:
            pass
    except (ValueError, PermissionError):
        pass
low, high = 20000, 32767
try:
    with open("/proc/sys/net/ipv4/ip_local_port_range") as r:
        high = min(high, int(r.read().split()[0]) - 1)
except (OSError, ValueError, IndexError):
    pass
with open(listed, "a+") as fh:
    fcntl.flock(fh, fcntl.LOCK_EX)
    fh.seek(0)
    taken = {int(x) for x in fh.read().split() if x.isdigit()}
    for _ in range(500):
        port = random.randint(low, high)
        if port in taken:
            continue
        s = socket.socket()
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            continue
        finally:
            s.close()
        fh.write(f"{port}\n")
        print(port)
        sys.exit(0)
sys.exit(1)
PY
}

qn_pg_bin() { ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1; }

# Runs a command as the unprivileged postgres user when called as root.
qn_as_pg() {
  if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}

# qn_start_postgres DIR PORT: creates the cluster when missing, starts it, creates the databases.
qn_start_postgres() {
  local dir=$1 port=$2 bin
  bin=$(qn_pg_bin)
  mkdir -p "$dir"
  [ "$(id -u)" -eq 0 ] && chown postgres:postgres "$dir" && chmod 700 "$dir"
  if [ ! -f "$dir/PG_VERSION" ]; then
    qn_as_pg "$bin/initdb" -D "$dir" -U quillarion --auth=trust -E UTF8 --locale=C.UTF-8 >/dev/null
  fi
  qn_as_pg "$bin/pg_ctl" -D "$dir" -l "$dir/server.log" -w -t 60 \
    -o "-h 127.0.0.1 -p $port -k /tmp -c max_connections=300 ${QN_PG_OPTIONS:-}" start >/dev/null
  for db in "${@:3}"; do
    qn_as_pg "$bin/psql" -h 127.0.0.1 -p "$port" -U quillarion -d postgres -tAc \
      "SELECT 1 FROM pg_database WHERE datname='$db'" | grep -q 1 ||
      qn_as_pg "$bin/createdb" -h 127.0.0.1 -p "$port" -U quillarion "$db"
  done
}

qn_stop_postgres() {
  local dir=$1
  [ -f "$dir/postmaster.pid" ] && qn_as_pg "$(qn_pg_bin)/pg_ctl" -D "$dir" -m fast -w stop >/dev/null 2>&1 || true
}

# qn_start_redis DIR PORT [persist|volatile]
qn_start_redis() {
  local dir=$1 port=$2 kind=${3:-persist}
  mkdir -p "$dir"
  local args=(--port "$port" --bind 127.0.0.1 --dir "$dir" --daemonize yes
    --pidfile "$dir/redis.pid" --logfile "$dir/redis.log")
  if [ "$kind" = volatile ]; then
    args+=(--appendonly no --save "")
  fi
  redis-server "${args[@]}"
  for _ in $(seq 50); do redis-cli -p "$port" ping >/dev/null 2>&1 && return 0; sleep 0.1; done
  echo "redis on port $port did not start" >&2
  return 1
}

# qn_stop_redis PORT [nosave|save]: `save` writes the data to disk first, for a Redis whose data must outlive it.
qn_stop_redis() {
  local port=$1 mode=${2:-nosave}
  redis-cli -p "$port" shutdown "$mode" >/dev/null 2>&1 || true
}

# qn_await_port PID PORT STEPS NAME LOG: waits up to STEPS tenths of a second for PID to listen on PORT
# and prints PID; when it dies or never listens, shows its LOG, stops it and fails.
qn_await_port() {
  local pid=$1 port=$2 steps=$3 name=$4 log=$5
  for _ in $(seq "$steps"); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then echo "$pid"; return 0; fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "$name on port $port did not start" >&2
  cat "$log" >&2
  kill "$pid" 2>/dev/null || true
  return 1
}

# qn_start_s3 DIR PORT: the S3-compatible test server (s3rver from npm) on loopback, data in DIR; prints its
# process id. Access key and secret are both "S3RVER".
qn_start_s3() {
  local dir=$1 port=$2 pid
  mkdir -p "$dir/data"
  # s3rver's continuation tokens use DES, which OpenSSL 3 keeps in its legacy provider.
  node --openssl-legacy-provider "$qn_root/node_modules/s3rver/bin/s3rver.js" -d "$dir/data" -a 127.0.0.1 -p "$port" --silent \
    --no-vhost-buckets >"$dir/s3rver.log" 2>&1 &
  pid=$!
  qn_await_port "$pid" "$port" 100 "s3rver" "$dir/s3rver.log"
}

# qn_start_docserver DIR PORT SECRET: the office document server stand-in (tests/fakes/docserver.mjs) on
# loopback, its files in DIR; prints its process id.
qn_start_docserver() {
  local dir=$1 port=$2 secret=$3 pid
  mkdir -p "$dir"
  node "$qn_root/tests/fakes/docserver.mjs" --port "$port" --secret "$secret" --dir "$dir" >"$dir/docserver.log" 2>&1 &
  pid=$!
  for _ in $(seq 100); do
    if grep -q "docserver listening" "$dir/docserver.log" 2>/dev/null; then echo "$pid"; return 0; fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "docserver on port $port did not start" >&2
  cat "$dir/docserver.log" >&2
  kill "$pid" 2>/dev/null || true
  return 1
}

qn_stop_s3() {
  local pid=$1
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
}

# qn_start_smtp_relay DIR PLAIN STARTTLS TLS OTHER_NAME: the test mail relay (tests/fakes/smtp-relay.mjs) on
# loopback; its authority's certificate is DIR/ca.pem and what it accepts lands in DIR/received. Prints its
# process id.
qn_start_smtp_relay() {
  local dir=$1 pid
  mkdir -p "$dir"
  node "$qn_root/tests/fakes/smtp-relay.mjs" "$dir" "$2" "$3" "$4" "$5" >"$dir/relay.log" 2>&1 &
  pid=$!
  for _ in $(seq 150); do
    if [ -f "$dir/ready" ]; then echo "$pid"; return 0; fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "the test mail relay did not start" >&2
  cat "$dir/relay.log" >&2
  kill "$pid" 2>/dev/null || true
  return 1
}

# qn_start_ai_provider DIR PORT: the fake OpenAI-compatible AI provider (tests/fakes/ai-provider.mjs) on
# loopback; prints its process id.
qn_start_ai_provider() {
  local dir=$1 port=$2 pid
  mkdir -p "$dir"
  node "$qn_root/tests/fakes/ai-provider.mjs" "$port" >"$dir/ai-provider.log" 2>&1 &
  pid=$!
  qn_await_port "$pid" "$port" 100 "fake AI provider" "$dir/ai-provider.log"
}

# qn_start_psc_provider DIR PORT: the fake Pro Santé Connect identity provider (tests/fakes/psc-provider.mjs),
# HTTPS on loopback; its authority's certificate is DIR/ca.pem. Prints its process id.
qn_start_psc_provider() {
  local dir=$1 port=$2 pid
  mkdir -p "$dir"
  node "$qn_root/tests/fakes/psc-provider.mjs" "$dir" "$port" >"$dir/psc-provider.log" 2>&1 &
  pid=$!
  for _ in $(seq 150); do
    if [ -f "$dir/ready" ]; then echo "$pid"; return 0; fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "fake identity provider on port $port did not start" >&2
  cat "$dir/psc-provider.log" >&2
  kill "$pid" 2>/dev/null || true
  return 1
}

# The fakes stop as the S3 server does.
qn_stop_smtp_relay() { qn_stop_s3 "$@"; }
qn_stop_docserver() { qn_stop_s3 "$@"; }

# qn_start_office DIR PORT: one headless LibreOffice for a whole test run, listening for UNO connections on
# loopback PORT with its profile in DIR (tests/support/office_convert.py drives it). Prints its process id
# once the port answers.
qn_start_office() {
  local dir=$1 port=$2 pid
  mkdir -p "$dir"
  soffice "-env:UserInstallation=file://$dir/profile" --headless --invisible --norestore --nologo \
    --nodefault "--accept=socket,host=127.0.0.1,port=$port;urp;" >"$dir/office.log" 2>&1 &
  pid=$!
  qn_await_port "$pid" "$port" "$(qn_scaled 600)" LibreOffice "$dir/office.log"
}

qn_stop_office() {
  local pid=$1
  [ -n "$pid" ] || return 0
  kill "$pid" 2>/dev/null || return 0
  # soffice leaves its profile locked until it is gone; the run's folder is removed right after.
  for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || return 0; sleep 0.1; done
  kill -9 "$pid" 2>/dev/null || true
}
qn_stop_ai_provider() { qn_stop_s3 "$@"; }
qn_stop_psc_provider() { qn_stop_s3 "$@"; }
