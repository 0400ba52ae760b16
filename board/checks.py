"""How a scenario runs and reports: its boots one after the other (run_scenario, its whole
main), those its command line names (Selection), one line per check on standard output, notes
for people on standard error."""

import subprocess
import sys

from .errors import BoardError


class Selection:
    """The boots and cases a scenario's command line names: each word picks those whose name
    holds it (letter case aside); no word picks everything."""

    def __init__(self, words=()):
        self.words = [word.lower() for word in words]

    def __call__(self, *names):
        """Whether a boot or case of these names (a case's own and its boot's) is picked."""
        return not self.words or any(word in name.lower() for word in self.words
                                     for name in names)


def print_line(name, ok, why):
    """The sink of a scenario's own Checks: its line on standard output."""
    print(f"PASS {name}" if ok else f"FAIL {name}: {why}", flush=True)


class Checks:
    """Collects checks: each goes to `sink(name, ok, why)` (by default its line, "PASS <name>"
    or "FAIL <name>: <why>", on standard output), and the failures give the exit status. A
    part of a scenario takes the scenario's Checks' `check` as its sink (logo.Part), a job that
    runs beside others one that keeps its lines for later (logo_gallery's Recorded)."""

    def __init__(self, sink=print_line, wanted=Selection()):
        self.sink = sink
        self.wanted = wanted
        self.checked = 0
        self.failed = 0

    def check(self, name, ok, why=""):
        self.checked += 1
        self.failed += not ok
        self.sink(name, ok, why)
        return ok

    def equal(self, name, got, want):
        return self.check(name, got == want, f"got {got!r}, want {want!r}")

    def exit_status(self):
        return 1 if self.failed else 0

    def run_boots(self, boots, errors=()):
        """Runs each boot(self) in turn that `wanted` picks, by its name or by those of its
        cases (its attribute `cases`, if any). One whose board did not run, or whose disk could
        not be made or read back, fails as "<boot>: the board ran", and the next one goes on;
        so does one that raised one of `errors`, the scenario's own. A boot that returns False
        (what the rest need is missing) ends the run."""
        for boot in boots:
            if not self.wanted(boot.__name__, *getattr(boot, "cases", ())):
                continue
            try:
                if boot(self) is False:
                    return
            except (BoardError, OSError, subprocess.CalledProcessError, *errors) as error:
                self.check(f"{boot.__name__}: the board ran", False, str(error))


def run_scenario(boots, errors=(), wanted=Selection()):
    """The whole of a scenario's main: its boots that `wanted` picks (a Selection, e.g. of the
    command line's words) run by Checks.run_boots; returns the exit status, 2 when the
    selection picked nothing."""
    checks = Checks(wanted=wanted)
    checks.run_boots(boots, errors)
    if wanted.words and not checks.checked:
        note(f"no boot and no case is named by {' or '.join(wanted.words)}")
        return 2
    return checks.exit_status()


def boot(name, run, *arguments, cases=()):
    """A boot named `name` for run_boots, which calls run(checks, *arguments); `cases` are the
    names of its cases, by which a Selection picks it too."""
    def named(checks):
        return run(checks, *arguments)
    named.__name__ = name
    named.cases = cases
    return named


def note(text):
    """A line for people (timings, where the logs are) on standard error, apart from the
    PASS/FAIL lines."""
    # One write a line: the lines of scenarios that run boots side by side stay whole.
    sys.stderr.write(f"board: {text}\n")
    sys.stderr.flush()
