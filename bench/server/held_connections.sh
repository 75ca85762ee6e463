#!/usr/bin/env bash
# A normal client's bridge calls while 1,000 idle connections and 200
# slow-header connections (one header byte a second) are held open, against
# the same client with nothing held (the floor, same run). Prints p50/p99 in
# ms and the p99 ratio; a call that times out (TIMEOUT s) counts as taking that long. Goal: p99 under 50 ms while the connections are held.
cd "$(dirname "$0")/../.."
. bench/server/common.sh
start_reelvane
port=${rv_origin##*:}
IDLE=${IDLE:-1000} SLOW=${SLOW:-200} CALLS=${CALLS:-500} python3 - "$port" "$rv_token" "$rv_pid" <<'PY'
import os, socket, sys, threading, time, http.client
port, token, pid = int(sys.argv[1]), sys.argv[2], sys.argv[3]
def rss():
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"): return int(line.split()[1]) / 1024
idle, slow, calls = int(os.environ["IDLE"]), int(os.environ["SLOW"]), int(os.environ["CALLS"])
body = '{"service":"DemoService","method":"GetState","args":[]}'
headers = {"Cookie": "reelvane_session=" + token, "X-Reelvane-Bridge": "1", "Content-Type": "application/json"}

limit = float(os.environ.get("TIMEOUT", "10"))
def latencies():
    out = []
    for _ in range(calls):
        t = time.perf_counter()
        try:
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=limit)  # a fresh connection each time
            c.request("POST", "/_bridge/call", body, headers)
            r = c.getresponse(); r.read(); c.close()
            assert r.status == 200, r.status
        except OSError:
            pass  # timed out: counted at the time it took
        out.append((time.perf_counter() - t) * 1000)
    out.sort()
    return out[len(out) // 2], out[int(len(out) * 0.99) - 1]

floor50, floor99 = latencies()
held, stop = [], threading.Event()
for i in range(idle + slow):
    s = socket.create_connection(("127.0.0.1", port))
    held.append(s)
slowconns = held[idle:]
for s in slowconns:
    s.sendall(("GET / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n" % port).encode())
def drip():
    while not stop.wait(1.0):
        for s in slowconns:
            try: s.send(b"X")
            except OSError: pass
t = threading.Thread(target=drip); t.start()
rss_before = rss()
time.sleep(1.0)
rss_held = rss()
p50, p99 = latencies()
stop.set(); t.join()
alive = 0
for s in held:
    s.setblocking(False)
    try:
        alive += s.recv(1) == b"" and 0 or 1
    except BlockingIOError:
        alive += 1
    except OSError:
        pass
    s.close()
print(f"no connections held: bridge call p50 {floor50:.2f} ms, p99 {floor99:.2f} ms")
print(f"{idle} idle + {slow} slow-header held ({alive} still open at the end): p50 {p50:.2f} ms, p99 {p99:.2f} ms")
print(f"held/none p99 ratio = {p99 / floor99:.2f}")
print(f"server resident memory with the connections held: {rss_held:.0f} MiB")
PY
