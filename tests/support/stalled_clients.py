#!/usr/bin/env python3
"""Local clients that stall: each opens a connection, sends the first bytes
of a request and then one byte every INTERVAL seconds, never finishing it.

usage: stalled_clients.py PORT COUNT FIRST_HEX TRICKLE_HEX INTERVAL STATUS_FILE [reconnect]

STATUS_FILE is rewritten (atomically) with "opened N closed M" whenever the
numbers change: N connections made so far, M of them ended by the server.
With "reconnect" every connection the server ends is made again at once.
Runs until it is killed."""
import os
import select
import socket
import sys
import time

port, count = int(sys.argv[1]), int(sys.argv[2])
first, trickle = bytes.fromhex(sys.argv[3]), bytes.fromhex(sys.argv[4])
interval, status = float(sys.argv[5]), sys.argv[6]
reconnect = len(sys.argv) > 7 and sys.argv[7] == "reconnect"
opened = closed = 0
written = None


def report():
    global written
    if written == (opened, closed):
        return
    written = (opened, closed)
    with open(status + ".tmp", "w") as f:
        f.write(f"opened {opened} closed {closed}\n")
    os.replace(status + ".tmp", status)


def connect():
    global opened
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    s.setblocking(False)
    try:
        s.send(first)
    except OSError:
        pass
    opened += 1
    return s


socks = []
for _ in range(count):
    socks.append(connect())
report()
next_byte = time.monotonic() + interval
while True:
    wait = max(0.0, next_byte - time.monotonic())
    readable, _, _ = select.select(socks, [], [], wait) if socks else ([], [], time.sleep(wait))
    for s in readable:
        try:
            data = s.recv(65536)
        except BlockingIOError:
            continue
        except OSError:
            data = b""
        if data:
            continue  # an answer: the end follows
        socks.remove(s)
        s.close()
        closed += 1
        if reconnect:
            socks.append(connect())
    if time.monotonic() >= next_byte:
        next_byte += interval
        for s in socks:
            try:
                s.send(trickle)
            except OSError:
                pass
    report()
