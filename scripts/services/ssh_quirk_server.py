#!/usr/bin/env python3
"""An SSH server for the cases OpenSSH cannot be configured to show.

Every user is let in with "none" authentication. A session channel accepts "pty-req" and
"shell" and writes a short greeting; the user "nopty" has its PTY request refused. Listens
on 127.0.0.1 only.
"""
import argparse
import socket
import threading

import paramiko


class Server(paramiko.ServerInterface):
    def __init__(self):
        self.user = None
        self.shell = threading.Event()

    def get_allowed_auths(self, username):
        return "none"

    def check_auth_none(self, username):
        self.user = username
        return paramiko.AUTH_SUCCESSFUL

    def check_channel_request(self, kind, chanid):
        if kind == "session":
            return paramiko.OPEN_SUCCEEDED
        return paramiko.OPEN_FAILED_ADMINISTRATIVELY_PROHIBITED

    def check_channel_pty_request(self, channel, term, width, height, pixelwidth, pixelheight, modes):
        return self.user != "nopty"

    def check_channel_shell_request(self, channel):
        self.shell.set()
        return True

    def check_channel_window_change_request(self, channel, width, height, pixelwidth, pixelheight):
        return True


def serve(client, host_key):
    transport = paramiko.Transport(client)
    transport.add_server_key(host_key)
    server = Server()
    try:
        transport.start_server(server=server)
        channel = transport.accept(20)
        if channel is None:
            return
        if server.shell.wait(10):
            channel.sendall(b"quirk server ready\r\n")
        while transport.is_active():
            data = channel.recv(1024)
            if not data:
                break
            channel.sendall(data)
    except Exception:  # a client that goes away mid-handshake ends only its own thread
        pass
    finally:
        transport.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--host-key", required=True)
    args = parser.parse_args()
    host_key = paramiko.Ed25519Key(filename=args.host_key)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", args.port))
    listener.listen(64)
    while True:
        client, _ = listener.accept()
        threading.Thread(target=serve, args=(client, host_key), daemon=True).start()


if __name__ == "__main__":
    main()
