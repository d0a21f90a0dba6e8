#!/usr/bin/env python3
"""A raw HTTP/1.1 endpoint on 127.0.0.1 for replay tests.

Usage: http_recorder.py PORT_FILE RECORD_DIR MODE
Writes the port it listens on to PORT_FILE, then for each connection reads
one request (head and a Content-Length body), stores its exact bytes as
RECORD_DIR/<n>.raw and answers by MODE: "ok" (200 with body "ok"), "500",
"silent" (closes without answering) or "hang" (never answers).
"""
import os
import socket
import sys

port_file, record_dir, mode = sys.argv[1], sys.argv[2], sys.argv[3]
server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(("127.0.0.1", 0))
server.listen(16)
with open(port_file + ".tmp", "w") as f:
    f.write(str(server.getsockname()[1]))
os.rename(port_file + ".tmp", port_file)

held = []
count = 0
while True:
    conn, _ = server.accept()
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            break
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(body) < length:
        chunk = conn.recv(65536)
        if not chunk:
            break
        body += chunk
    count += 1
    with open(os.path.join(record_dir, "%d.raw" % count), "wb") as f:
        f.write(head + b"\r\n\r\n" + body)
    if mode == "ok":
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
    elif mode == "500":
        conn.sendall(b"HTTP/1.0 500 Internal Server Error\r\n\r\nboom")
    if mode == "hang":
        held.append(conn)
    else:
        conn.close()
