#!/usr/bin/env python3
"""A flood of anonymous sign-ins through the login form, all posted at the same moment, each from an address
of its own (X-Forwarded-For; the server trusts the loopback proxy), while another load runs beside it.

Usage: sign_in_flood.py BASE_URL COUNT [COMMAND...]
Each sign-in first reads the login page (its cookie and form token) and opens its connection; then COMMAND
(a wrk run over a signed-in page, say) starts, and half a second later every sign-in posts an unknown name
and a wrong password at once. Prints one line on the sign-ins (answers by status, p50, slowest, how long the
flood lasted), then COMMAND's output once it ends.
"""
import http.client
import re
import subprocess
import sys
import threading
import time
import urllib.parse

TOKEN = re.compile(r'name="csrf_token"[^>]*value="([^"]*)"')


def main():
    base, count, command = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
    target = urllib.parse.urlsplit(base)
    host, port = target.hostname, target.port or 80

    def address(i):
        return "10.%d.%d.%d" % (1 + i // 62500, (i // 250) % 250, 1 + i % 250)

    sessions = [None] * count

    def prepare(first):
        for i in range(first, count, 32):
            conn = http.client.HTTPConnection(host, port, timeout=60)
            conn.request("GET", "/auth/login", headers={"X-Forwarded-For": address(i)})
            res = conn.getresponse()
            page = res.read().decode("utf-8", "replace")
            cookies = "; ".join(v.split(";", 1)[0] for k, v in res.getheaders() if k.lower() == "set-cookie")
            found = TOKEN.search(page)
            sessions[i] = (cookies, found.group(1) if found else "")
            conn.close()

    helpers = [threading.Thread(target=prepare, args=(k,)) for k in range(32)]
    for t in helpers:
        t.start()
    for t in helpers:
        t.join()

    barrier = threading.Barrier(count + 1)
    results = [(0, 0.0)] * count

    def fire(i):
        cookies, token = sessions[i]
        body = urllib.parse.urlencode(
            {"csrf_token": token, "username": "inconnu%d" % i, "password": "pas le bon mot de passe"})
        headers = {"Content-Type": "application/x-www-form-urlencoded", "Cookie": cookies,
                   "Referer": base + "/auth/login", "X-Forwarded-For": address(i)}
        conn = http.client.HTTPConnection(host, port, timeout=120)
        try:
            conn.connect()
        finally:
            barrier.wait()
        t0 = time.monotonic()
        try:
            conn.request("POST", "/auth/login", body, headers)
            res = conn.getresponse()
            res.read()
            results[i] = (res.status, (time.monotonic() - t0) * 1000)
        except Exception:
            results[i] = (0, (time.monotonic() - t0) * 1000)
        finally:
            conn.close()

    threads = [threading.Thread(target=fire, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    beside = subprocess.Popen(command, stdout=subprocess.PIPE, text=True) if command else None
    time.sleep(0.5)
    barrier.wait()
    start = time.monotonic()
    for t in threads:
        t.join()
    lasted = (time.monotonic() - start) * 1000
    by_status = {}
    for status, _ in results:
        by_status[status] = by_status.get(status, 0) + 1
    times = sorted(ms for _, ms in results)
    print("sign-ins: %s; p50 %d ms, slowest %d ms, flood over in %d ms" % (
        ", ".join("%s %d" % (s, n) for s, n in sorted(by_status.items())), times[len(times) // 2], times[-1],
        lasted))
    if beside:
        print(beside.communicate()[0], end="")


if __name__ == "__main__":
    main()
