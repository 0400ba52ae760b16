"""The one error the runner raises."""


class BoardError(Exception):
    """The board could not do what was asked: QEMU did not start, the guest did not boot, a
    script timed out, QEMU died or ended abnormally.

    When QEMU was started, the error also carries what a reader needs to see why, in its
    message and as attributes: `qemu_status` (QEMU's exit status, negative for the signal that
    ended it, None while it runs), `command` (QEMU's command line), `output` (the last lines QEMU
    wrote itself) and `serial` (the last lines of the guest's serial log)."""

    def __init__(self, message, qemu_status=None, command=None, output="", serial=""):
        super().__init__(message)
        self.qemu_status = qemu_status
        self.command = command
        self.output = output
        self.serial = serial
