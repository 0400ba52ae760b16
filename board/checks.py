"""How a scenario runs and reports: its boots one after the other (run_scenario, its whole
main), one line per check on standard output, notes for people on standard error."""

import subprocess
import sys

from .errors import BoardError


def print_line(name, ok, why):
    """The sink of a scenario's own Checks: its line on standard output."""
    print(f"PASS {name}" if ok else f"FAIL {name}: {why}", flush=True)


class Checks:
    """Collects checks: each goes to `sink(name, ok, why)` (by default its line, "PASS <name>"
    or "FAIL <name>: <why>", on standard output), and the failures give the exit status. A
    part of a scenario takes the scenario's Checks' `check` as its sink (logo.Part), a job that
    runs beside others one that keeps its lines for later (logo_gallery's Recorded)."""

    def __init__(self, sink=print_line):
        self.sink = sink
        self.failed = 0

    def check(self, name, ok, why=""):
        self.failed += not ok
        self.sink(name, ok, why)
        return ok

    def equal(self, name, got, want):
        return self.check(name, got == want, f"got {got!r}, want {want!r}")

    def exit_status(self):
        return 1 if self.failed else 0

    def run_boots(self, boots, errors=()):
        """Runs each boot(self) in turn. One whose board did not run, or whose disk could not be
        made or read back, fails as "<boot>: the board ran", and the next one goes on; so does
        one that raised one of `errors`, the scenario's own. A boot that returns False (what
        the rest need is missing) ends the run."""
        for boot in boots:
            try:
                if boot(self) is False:
                    return
            except (BoardError, OSError, subprocess.CalledProcessError, *errors) as error:
                self.check(f"{boot.__name__}: the board ran", False, str(error))


def run_scenario(boots, errors=()):
    """The whole of a scenario's main: its boots run by Checks.run_boots; returns the exit
    status."""
    checks = Checks()
    checks.run_boots(boots, errors)
    return checks.exit_status()


def boot(name, run, *arguments):
    """A boot named `name` for run_boots, which calls run(checks, *arguments)."""
    def named(checks):
        return run(checks, *arguments)
    named.__name__ = name
    return named


def note(text):
    """A line for people (timings, where the logs are) on standard error, apart from the
    PASS/FAIL lines."""
    # One write a line: the lines of scenarios that run boots side by side stay whole.
    sys.stderr.write(f"board: {text}\n")
    sys.stderr.flush()
