#!/usr/bin/env bash
# Bodies past the 512 MiB limit in every encoding: a declared length, the
# same bytes chunked, and a gzip body. Prints what the server answered, how
# much it read before it stopped, the time taken and its peak-memory growth
# (VmHWM), against a 1 MiB call (the floor, same run).
cd "$(dirname "$0")/../.."
. bench/server/common.sh
start_reelvane
port=${rv_origin##*:}
python3 - "$port" "$rv_token" "$rv_pid" <<'PY'
import socket, sys, time, gzip
port, token, pid = int(sys.argv[1]), sys.argv[2], sys.argv[3]
def hwm():
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmHWM:"): return int(line.split()[1])
head = (f"POST /_bridge/call HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nCookie: reelvane_session={token}\r\n"
        "X-Reelvane-Bridge: 1\r\nContent-Type: application/json\r\n")
def answer(s):
    s.settimeout(10)
    try: return s.recv(200).split(b"\r\n")[0].decode(errors="replace") or "(closed)"
    except OSError as e: return f"(closed: {e.__class__.__name__})"
def send_all(s, data_iter):
    sent = 0
    try:
        for piece in data_iter:
            s.sendall(piece); sent += len(piece)
    except OSError: pass
    return sent
def run(name, extra, pieces):
    before, t = hwm(), time.perf_counter()
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall((head + extra + "\r\n").encode())
    sent = send_all(s, pieces)
    a = answer(s); s.close()
    print(f"{name:34s} {a:40s} sent {sent / 2**20:7.1f} MiB in {time.perf_counter() - t:5.2f} s, "
          f"peak memory +{(hwm() - before) / 1024:7.1f} MiB")
mib = b" " * 2**20
small = b'{"service":"DemoService","method":"GetState","args":[]}' + b" " * (2**20 - 56)
run("1 MiB call (floor)", f"Content-Length: {len(small)}\r\n", [small])
run("600 MB, Content-Length", "Content-Length: 600000000\r\n", (mib for _ in range(572)))
run("600 MB, chunked", "Transfer-Encoding: chunked\r\n", (b"100000\r\n" + mib + b"\r\n" for _ in range(572)))
bomb = gzip.compress(b" " * 629 * 2**20, 9)
run(f"{len(bomb) // 1024} KB gzip inflating to 629 MiB", f"Content-Encoding: gzip\r\nContent-Length: {len(bomb)}\r\n", [bomb])
PY
