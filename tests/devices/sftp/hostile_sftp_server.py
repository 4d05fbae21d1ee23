#!/usr/bin/python3
"""A scripted SFTP server for the SFTP device's tests, on 127.0.0.1.

Serves the folder ROOT (paths are server paths below it), offers no
extensions (no posix-rename, no hardlink), lets in any public key, and
misbehaves as asked:
  --hostile-names   every listing adds names a client must never use
  --die-after N     the process ends at once after N bytes were written
Prints "PORT <n>" and "KEY <known_hosts key part>" on standard output, then serves.
"""
import argparse
import os
import socket
import sys
import threading

import paramiko

HOSTILE = ["..", ". .", ".. ", "a/b", "bad\x01name", "x\\y", ""]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("root")
    parser.add_argument("--hostile-names", action="store_true")
    parser.add_argument("--die-after", type=int, default=-1)
    args = parser.parse_args()
    root = os.path.realpath(args.root)
    written = [0]

    def real(path):
        return os.path.join(root, path.lstrip("/"))

    def done(action, *args):
        """SFTP_OK when action(*args) works, else the status of its error."""
        try:
            action(*args)
        except OSError as e:
            return paramiko.SFTPServer.convert_errno(e.errno)
        return paramiko.SFTP_OK

    class Handle(paramiko.SFTPHandle):
        def write(self, offset, data):
            written[0] += len(data)
            if 0 <= args.die_after <= written[0]:
                os._exit(3)
            return super().write(offset, data)

    class Server(paramiko.SFTPServerInterface):
        def list_folder(self, path):
            out = []
            for name in os.listdir(real(path)):
                attr = paramiko.SFTPAttributes.from_stat(os.lstat(os.path.join(real(path), name)))
                attr.filename = name
                out.append(attr)
            if args.hostile_names:
                for name in HOSTILE:
                    attr = paramiko.SFTPAttributes.from_stat(os.lstat(root))
                    attr.filename = name
                    out.append(attr)
            return out

        def stat(self, path):
            try:
                return paramiko.SFTPAttributes.from_stat(os.stat(real(path)))
            except OSError as e:
                return paramiko.SFTPServer.convert_errno(e.errno)

        def lstat(self, path):
            try:
                return paramiko.SFTPAttributes.from_stat(os.lstat(real(path)))
            except OSError as e:
                return paramiko.SFTPServer.convert_errno(e.errno)

        def open(self, path, flags, attr):
            try:
                fd = os.open(real(path), flags, (attr.st_mode or 0o600) & 0o777 if attr else 0o600)
            except OSError as e:
                return paramiko.SFTPServer.convert_errno(e.errno)
            mode = "r+b" if flags & os.O_RDWR else ("wb" if flags & os.O_WRONLY else "rb")
            handle = Handle(flags)
            f = os.fdopen(fd, mode)
            handle.filename = real(path)
            handle.readfile = f
            handle.writefile = f
            return handle

        def remove(self, path):
            return done(os.remove, real(path))

        def rename(self, old, new):
            if os.path.exists(real(new)):
                return paramiko.SFTP_FAILURE  # as the plain protocol says
            return done(os.rename, real(old), real(new))

        def mkdir(self, path, attr):
            return done(os.mkdir, real(path), 0o700)

        def rmdir(self, path):
            return done(os.rmdir, real(path))

        def chattr(self, path, attr):
            return done(paramiko.SFTPServer.set_file_attr, real(path), attr)

    class Auth(paramiko.ServerInterface):
        def get_allowed_auths(self, username):
            return "publickey"

        def check_auth_publickey(self, username, key):
            return paramiko.AUTH_SUCCESSFUL

        def check_channel_request(self, kind, chanid):
            return paramiko.OPEN_SUCCEEDED if kind == "session" else paramiko.OPEN_FAILED_ADMINISTRATIVELY_PROHIBITED

    host_key = paramiko.RSAKey.generate(2048)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(5)
    print("PORT", listener.getsockname()[1])
    print("KEY", host_key.get_name(), host_key.get_base64())
    sys.stdout.flush()

    def serve(conn):
        transport = paramiko.Transport(conn)
        transport.add_server_key(host_key)
        transport.set_subsystem_handler("sftp", paramiko.SFTPServer, Server)
        transport.start_server(server=Auth())
        while transport.is_active():
            transport.join(1)

    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    main()
