"""A stand-in for qemu-system-aarch64 in the runner's tests: it takes QEMU's command line, and
behaves as the mode given first says, from a QEMU that refuses to start to one that serves the
board's script protocol on the host (the scripts run here, with sh, in the shared folder).

    stand_in_qemu.py MODE QEMU-ARGUMENTS...

refuse          reports an unknown device on standard error and exits with status 1
silent          never connects to the monitor
mute            connects to the monitor and never says anything
dies-in-script  boots, takes the first request, leaves its status file empty and dies (SIGSEGV)
hangs-in-script boots, takes the first request and then answers nothing any more
aborts-at-quit  serves scripts, and aborts (SIGABRT) when told to quit
serves          serves scripts and ends with status 0 when told to quit
uboot-hangs     starts a boot loader (-bios) that never says whether it showed a logo
uboot-logo      the boot loader shows the logo and pauses until Ctrl-C (byte 3) arrives on the
                serial line (any other byte first: exit status 1), then serves scripts
uboot-no-logo   the boot loader finds no logo and goes on at once, then serves scripts
"""

import json
import os
import signal
import socket
import subprocess
import sys
import threading
import time

# No stand-in outlives a test run that forgot it.
LIFETIME_SECONDS = 120


def option(arguments, name, key):
    """The value of `key=` in the argument that follows option `name`."""
    value = arguments[arguments.index(name) + 1]
    for part in value.split(","):
        if part.startswith(key + "="):
            return part[len(key) + 1:]
    raise SystemExit(f"stand-in: no {key}= in {name} {value}")


def connect(arguments):
    monitor = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    monitor.connect(option(arguments, "-chardev", "path"))
    return monitor


def serve_monitor(monitor, at_quit):
    """Greets, then answers every command with an empty return; `quit` ends the process the way
    `at_quit` says."""
    monitor.sendall(b'{"QMP": {"version": {}, "capabilities": []}}\n')
    for line in monitor.makefile("rb"):
        command = json.loads(line)["execute"]
        monitor.sendall(b'{"return": {}}\n')
        if command == "quit":
            at_quit()


def start_monitor(arguments, at_quit):
    threading.Thread(target=serve_monitor, args=(connect(arguments), at_quit),
                     daemon=True).start()


def boot(arguments, at_quit):
    start_monitor(arguments, at_quit)
    return ready(arguments)


def ready(arguments):
    share = option(arguments, "-virtfs", "path")
    open(os.path.join(share, ".board", "ready"), "w").close()
    print("board: ready", flush=True)
    return share


def run_script(share, number):
    base = os.path.join(share, ".board", number)
    with open(base + ".out", "wb") as out, open(base + ".err", "wb") as err:
        status = subprocess.run(["sh", f".board/{number}.sh"], cwd=share,
                                stdin=subprocess.DEVNULL, stdout=out, stderr=err).returncode
    with open(base + ".status", "w") as f:
        f.write(f"{status}\n")


def serve_scripts(share):
    for line in sys.stdin:
        if not line.strip().isdigit():
            sys.exit(f"stand-in: not a request: {line!r}")
        run_script(share, line.strip())


def start_boot_loader(arguments, says):
    """Runs the firmware's part: the monitor, and what the boot loader prints."""
    if "-bios" not in arguments:
        sys.exit("stand-in: no firmware (-bios) to start")
    start_monitor(arguments, lambda: os._exit(0))
    print("U-Boot 2025.01 (stand-in)", flush=True)
    if says:
        print(says, flush=True)


def show_logo(arguments):
    start_boot_loader(arguments, "uboot: logo shown")
    if sys.stdin.buffer.read(1) != b"\x03":
        sys.exit("stand-in: the logo's pause ended by something other than Ctrl-C")
    serve_scripts(ready(arguments))


def die_in_script(arguments):
    share = boot(arguments, lambda: os._exit(0))
    number = sys.stdin.readline().strip()
    open(os.path.join(share, ".board", number + ".status"), "w").close()
    print(f"board: running request {number}", flush=True)
    os.kill(os.getpid(), signal.SIGSEGV)


def hang_in_script(arguments):
    boot(arguments, lambda: None)
    sys.stdin.readline()
    time.sleep(LIFETIME_SECONDS)


def main():
    mode, arguments = sys.argv[1], sys.argv[2:]
    signal.alarm(LIFETIME_SECONDS)
    if mode == "refuse":
        device = arguments[arguments.index("-device") + 1]
        sys.exit(f"qemu-system-aarch64: -device {device}: "
                 f"'{device.split(',')[0]}' is not a valid device model name")
    elif mode == "silent":
        time.sleep(LIFETIME_SECONDS)
    elif mode == "mute":
        connection = connect(arguments)
        time.sleep(LIFETIME_SECONDS)
        connection.close()
    elif mode == "dies-in-script":
        die_in_script(arguments)
    elif mode == "hangs-in-script":
        hang_in_script(arguments)
    elif mode == "aborts-at-quit":
        serve_scripts(boot(arguments, os.abort))
    elif mode == "serves":
        serve_scripts(boot(arguments, lambda: os._exit(0)))
    elif mode == "uboot-hangs":
        start_boot_loader(arguments, None)
        time.sleep(LIFETIME_SECONDS)
    elif mode == "uboot-logo":
        show_logo(arguments)
    elif mode == "uboot-no-logo":
        start_boot_loader(arguments, "uboot: no logo")
        serve_scripts(ready(arguments))
    else:
        sys.exit(f"stand-in: unknown mode {mode}")


if __name__ == "__main__":
    main()
