#!/usr/bin/python3
"""An SSH server built on paramiko, for talking to an implementation other
than OpenSSH's (Debian 12's paramiko offers no strict key exchange, for one).

usage: paramiko_server.py PORT_FILE HOST_KEY AUTHORIZED_KEY LOG_FILE

Listens on 127.0.0.1 (a free port, written to PORT_FILE atomically once it
listens), logs the transport at debug level to LOG_FILE, lets in any user
whose public key is the one in AUTHORIZED_KEY (an OpenSSH public key line),
and runs each exec request with `sh -c`, sending its output and exit
status. Runs until it is killed."""
import os
import socket
import subprocess
import sys
import threading

import paramiko

port_file, host_key_path, authorized_path, log_file = sys.argv[1:5]
paramiko.util.log_to_file(log_file, level="DEBUG")
host_key = paramiko.Ed25519Key(filename=host_key_path)
with open(authorized_path) as f:
    authorized = f.read().split()[1]


class Server(paramiko.ServerInterface):
    def get_allowed_auths(self, username):
        return "publickey"

    def check_auth_publickey(self, username, key):
        if key.get_base64() == authorized:
            return paramiko.AUTH_SUCCESSFUL
        return paramiko.AUTH_FAILED

    def check_channel_request(self, kind, chanid):
        if kind == "session":
            return paramiko.OPEN_SUCCEEDED
        return paramiko.OPEN_FAILED_ADMINISTRATIVELY_PROHIBITED

    def check_channel_exec_request(self, channel, command):
        threading.Thread(target=run, args=(channel, command), daemon=True).start()
        return True


def run(channel, command):
    done = subprocess.run(["sh", "-c", command.decode()], stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    channel.sendall(done.stdout)
    channel.sendall_stderr(done.stderr)
    channel.send_exit_status(done.returncode)
    channel.shutdown_write()
    channel.close()


def serve(conn):
    transport = paramiko.Transport(conn)
    transport.add_server_key(host_key)
    try:
        transport.start_server(server=Server())
    except (paramiko.SSHException, EOFError, OSError):
        return
    # Channels are answered by the transport's own thread; the exec thread
    # ends each one.
    while transport.is_active():
        channel = transport.accept(1)
        if channel is None:
            continue


listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", 0))
listener.listen(16)
with open(port_file + ".tmp", "w") as f:
    f.write(str(listener.getsockname()[1]))
os.replace(port_file + ".tmp", port_file)
while True:
    conn, _ = listener.accept()
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
