#!/usr/bin/env python3
"""An SSH server for the cases OpenSSH cannot be configured to show.

Every user is let in with "none" authentication. A session channel accepts "pty-req" and
"shell" and writes a short greeting; the user "nopty" has its PTY request refused. Listens
on 127.0.0.1 only.

With --sftp-root, the "sftp" subsystem serves that folder as "/" with paramiko's SFTP
server, which offers no extensions (no limits@openssh.com). Each read and write request is
logged to --sftp-log as "read|write <path> <length> <length of the handle>".

Files whose name starts with one of these words make the server lie or stall:
  slow-<ms>-...   stat and lstat answer only after <ms> milliseconds (the subsystem serves one
                  request at a time, so later requests wait behind it)
  short-...       reads end (end of file) at half the size that stat reports
  zero-...        as short-, but reads at or past half answer with data of length zero
  nosize-...      stat, lstat and fstat leave the size out of the attributes
"""
import argparse
import os
import re
import socket
import threading
import time

import paramiko
from paramiko.sftp import CMD_DATA, CMD_READ


def quirk(path):
    return os.path.basename(path.rstrip("/"))


def stall(path):
    m = re.match(r"slow-(\d+)", quirk(path))
    if m:
        time.sleep(int(m.group(1)) / 1000)


def without_size(path, attr):
    if isinstance(attr, paramiko.SFTPAttributes) and quirk(path).startswith("nosize-"):
        attr.st_size = None
    return attr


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


class LoggedHandle(paramiko.SFTPHandle):
    def __init__(self, path, flags, log):
        super().__init__(flags)
        self.path = path
        self.log = log

    def _note(self, op, length):
        with open(self.log, "a") as f:
            f.write(f"{op} {self.path} {length} {len(self._get_name())}\n")

    def half(self):
        return os.fstat(self.readfile.fileno()).st_size // 2

    def read(self, offset, length):
        self._note("read", length)
        if quirk(self.path).startswith(("short-", "zero-")):
            length = max(0, min(length, self.half() - offset))
            if length == 0:
                return b""
        return super().read(offset, length)

    def write(self, offset, data):
        self._note("write", len(data))
        return super().write(offset, data)

    def stat(self):
        f = self.readfile if self.readfile else self.writefile
        return without_size(self.path, paramiko.SFTPAttributes.from_stat(os.fstat(f.fileno())))


class QuirkSftpServer(paramiko.SFTPServer):
    """Answers reads of "zero-" files past half their size with zero-length data."""

    def _process(self, t, request_number, msg):
        if t == CMD_READ:
            at = msg.packet.tell()
            handle = msg.get_binary()
            offset = msg.get_int64()
            f = self.file_table.get(handle)
            if isinstance(f, LoggedHandle) and quirk(f.path).startswith("zero-") and offset >= f.half():
                self._response(request_number, CMD_DATA, b"")
                return
            msg.packet.seek(at)
        super()._process(t, request_number, msg)


def make_sftp_server(root, log):
    def local(path):
        return os.path.join(root, os.path.normpath("/" + path).lstrip("/"))

    def errno_of(e):
        return paramiko.SFTPServer.convert_errno(e.errno)

    class Served(paramiko.SFTPServerInterface):
        def canonicalize(self, path):
            return os.path.normpath("/" + path)

        def list_folder(self, path):
            try:
                out = []
                for name in os.listdir(local(path)):
                    attr = paramiko.SFTPAttributes.from_stat(os.lstat(os.path.join(local(path), name)))
                    attr.filename = name
                    out.append(attr)
                return out
            except OSError as e:
                return errno_of(e)

        def stat(self, path):
            stall(path)
            try:
                return without_size(path, paramiko.SFTPAttributes.from_stat(os.stat(local(path))))
            except OSError as e:
                return errno_of(e)

        def lstat(self, path):
            stall(path)
            try:
                return without_size(path, paramiko.SFTPAttributes.from_stat(os.lstat(local(path))))
            except OSError as e:
                return errno_of(e)

        def open(self, path, flags, attr):
            try:
                fd = os.open(local(path), flags, 0o644)
                mode = "rb" if (flags & (os.O_WRONLY | os.O_RDWR)) == 0 else ("r+b" if flags & os.O_RDWR else "wb")
                f = os.fdopen(fd, mode)
            except OSError as e:
                return errno_of(e)
            handle = LoggedHandle(path, flags, log)
            if "r" in mode:
                handle.readfile = f
            if mode != "rb":
                handle.writefile = f
            return handle

        def remove(self, path):
            try:
                os.remove(local(path))
            except OSError as e:
                return errno_of(e)
            return paramiko.SFTP_OK

        def rename(self, oldpath, newpath):
            if os.path.exists(local(newpath)):
                return paramiko.SFTP_FAILURE
            try:
                os.rename(local(oldpath), local(newpath))
            except OSError as e:
                return errno_of(e)
            return paramiko.SFTP_OK

        def mkdir(self, path, attr):
            try:
                os.mkdir(local(path))
            except OSError as e:
                return errno_of(e)
            return paramiko.SFTP_OK

        def rmdir(self, path):
            try:
                os.rmdir(local(path))
            except OSError as e:
                return errno_of(e)
            return paramiko.SFTP_OK

    return Served


def serve(client, host_key, sftp=None):
    transport = paramiko.Transport(client)
    transport.add_server_key(host_key)
    if sftp is not None:
        transport.set_subsystem_handler("sftp", QuirkSftpServer, sftp)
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
    parser.add_argument("--sftp-root")
    parser.add_argument("--sftp-log")
    args = parser.parse_args()
    host_key = paramiko.Ed25519Key(filename=args.host_key)
    sftp = make_sftp_server(args.sftp_root, args.sftp_log) if args.sftp_root else None
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", args.port))
    listener.listen(64)
    while True:
        client, _ = listener.accept()
        threading.Thread(target=serve, args=(client, host_key, sftp), daemon=True).start()


if __name__ == "__main__":
    main()
