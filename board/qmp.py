"""The runner's end of QEMU's machine protocol (QMP).

The runner listens on a Unix socket and QEMU, told to with qemu_arguments(), connects to it as
it starts. The socket is the runner's own, so a QEMU that ends before it connects leaves
nothing behind that looks like a monitor; the accept and every reply after it wait no longer
than a deadline."""

import json
import os
import socket
import threading
import time

from .errors import BoardError

# How often a wait for QEMU to connect looks whether QEMU still runs.
POLL_SECONDS = 0.1
# The longest a command's reply may take: a screendump of the panel takes tens of milliseconds.
REPLY_SECONDS = 30


class Qmp:
    """A QMP connection: one command at a time, events skipped."""

    def __init__(self, path):
        self.path = path
        if os.path.lexists(path):
            os.unlink(path)
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(path)
        self.listener.listen(1)
        self.sock = None
        self.pending = b""
        self.lock = threading.Lock()

    def qemu_arguments(self):
        """QEMU's options that make it connect to this socket as its control monitor."""
        return ["-chardev", f"socket,id=qmp,path={self.path}", "-mon", "chardev=qmp,mode=control"]

    def accept(self, deadline, running):
        """Waits until QEMU has connected and the session is open, at most until `deadline`
        (time.monotonic()) and only while `running()` says that QEMU has not ended."""
        self.listener.settimeout(POLL_SECONDS)
        while self.sock is None:
            try:
                self.sock, _ = self.listener.accept()
            except socket.timeout:
                if not running():
                    raise BoardError("QEMU ended before it connected to QMP") from None
                if time.monotonic() > deadline:
                    raise BoardError("QEMU did not connect to QMP in time") from None
        self._read_reply(deadline)  # the greeting
        self.execute("qmp_capabilities", deadline=deadline)

    def execute(self, command, deadline=None, **arguments):
        """Runs a command and returns its result; waits for the reply until `deadline`, or
        REPLY_SECONDS from now."""
        if self.sock is None:
            raise BoardError(f"QMP {command}: QEMU is not connected")
        deadline = deadline or time.monotonic() + REPLY_SECONDS
        request = {"execute": command}
        if arguments:
            request["arguments"] = arguments
        # Another thread's command holds the connection at most until its own deadline.
        if not self.lock.acquire(timeout=max(deadline - time.monotonic(), 0.001)):
            raise BoardError(f"QMP {command}: the connection stayed busy")
        try:
            reply = self._exchange(request, deadline)
        finally:
            self.lock.release()
        if "error" in reply:
            raise BoardError(f"QMP {command}: {reply['error'].get('desc')}")
        return reply.get("return")

    def _exchange(self, request, deadline):
        try:
            self.sock.sendall(json.dumps(request).encode() + b"\n")
        except OSError as error:
            raise BoardError(f"QMP connection lost: {error}") from error
        return self._read_reply(deadline)

    def _read_reply(self, deadline):
        while True:
            message = json.loads(self._read_line(deadline))
            if "event" not in message:
                return message

    def _read_line(self, deadline):
        while b"\n" not in self.pending:
            self.sock.settimeout(max(deadline - time.monotonic(), 0.001))
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                raise BoardError("QEMU gave no answer on QMP in time") from None
            except OSError as error:
                raise BoardError(f"QMP connection lost: {error}") from error
            if not data:
                raise BoardError("QMP connection closed")
            self.pending += data
        line, self.pending = self.pending.split(b"\n", 1)
        return line

    def close(self):
        if self.sock is not None:
            self.sock.close()
        self.listener.close()
