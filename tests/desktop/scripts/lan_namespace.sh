#!/usr/bin/env bash
# The local-network listener seen from a peer outside the local network, end to end through the kernel: in a
# network namespace of its own, the loopback interface gets a public documentation address (203.0.113.5)
# and a private one (192.168.77.1); the test program's LanNamespace cases connect from each and the
# listener sees the address each connection came from. Skipped (77) where the machine forbids namespaces.
set -euo pipefail
program=${1:?usage: lan_namespace.sh DESKTOP_TESTS_PROGRAM}
if ! unshare --user --map-root-user --net true 2>/dev/null; then
  echo "SKIP: this machine does not allow an unprivileged network namespace (unshare --user --net refused)"
  exit 77
fi
exec unshare --user --map-root-user --net bash -c '
  set -euo pipefail
  ip link set lo up
  ip addr add 203.0.113.5/32 dev lo
  ip addr add 192.168.77.1/32 dev lo
  QN_LAN_NAMESPACE=1 exec "$0" --gtest_filter="LanNamespace.*"
' "$program"
