#!/usr/bin/env python3
"""Benchmark of logoflash's conversion on the host against ImageMagick making the same logo
(`convert IN -resize 1024x600! -type TrueColor BMP3:OUT`), side by side in one run, for a
photo-like 1920x1080 PNG and JPEG: the median CPU time (user + sys) of several alternating runs
of each, their ratios, and the peak memory. (Instructions are not counted: valgrind cannot run
logoflash's image reader, whose seccomp filter refuses the executable memory valgrind's own
translation needs.)

Both programs run whole, so each pays its own start (loading its libraries) beside the
conversion; and logoflash also probes and updates the partition as in the host tests (the test
build with the frame buffer and uname standed in, the tests' stand-ins for the board's tools,
/run and /mnt private to a mount namespace). The conversion's own cost is the whole run's less
that of the same run on a 1x1 picture of the same format, for each program: that ratio is the
one held to the target. ImageMagick runs with one thread, which spends the least CPU time.

Then the cost of reading the image in the confined child (logoflash/tests/bench_conversion):
the same conversion into a 1024x600 logo confined as logoflash does it, and in one process, each
run a process of its own as each run of logoflash is: the ratio of the median CPU times (the
process and its children), target at most 1.05.

    scripts/bench-logoflash.py [runs, default 9]     (BSP_HOST_BUILD: the host build, build/host)

Needs root or unprivileged user namespaces (it re-runs itself under unshare), and the
imagemagick package.
"""

import os
import statistics
import subprocess
import sys
import tempfile

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(TOP, os.environ.get("BSP_HOST_BUILD", "build/host"))
LOGOFLASH = os.path.join(BUILD, "logoflash", "tests", "logoflash_with_stand_ins")
BENCH_CONVERSION = os.path.join(BUILD, "logoflash", "tests", "bench_conversion")
STAND_INS = os.path.join(BUILD, "logoflash", "tests", "stand-ins")
MEDIUM_TOOL = os.path.join(TOP, "logoflash", "tests", "medium.sh")
# The binary itself: a convert found earlier on PATH may be a wrapper of some other kind.
CONVERT = "/usr/bin/convert-im6.q16"
TARGET = 0.50
CONFINEMENT_TARGET = 1.05


def build():
    if not os.path.exists(os.path.join(BUILD, "CMakeCache.txt")):
        subprocess.run(["cmake", "-S", TOP, "-B", BUILD, "-G", "Ninja"], check=True,
                       stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", BUILD, "--target", "logoflash_with_stand_ins",
                    "bench_conversion"], check=True, stdout=subprocess.DEVNULL)


def private_mounts(work):
    """Fresh /run and /mnt for this process and its children, and the partition's stand-ins: its
    folder, and the device node's file that holds it as a FAT12 for logoflash to read back."""
    for name in ("run", "mnt", "partition"):
        os.makedirs(os.path.join(work, name), exist_ok=True)
    subprocess.run(["sh", MEDIUM_TOOL, os.path.join(work, "partition"),
                    os.path.join(work, "device"), "12"], check=True)
    subprocess.run(["mount", "--make-rprivate", "/"], check=True)
    for name in ("run", "mnt"):
        subprocess.run(["mount", "--bind", os.path.join(work, name), "/" + name], check=True)


def make_inputs(work):
    """The photo-like picture (seeded plasma, so the same each time) as 24-bit PNG and as JPEG,
    each with a 1x1 picture of its format: (label, picture, 1x1 picture)."""
    png, jpeg = os.path.join(work, "photo.png"), os.path.join(work, "photo.jpg")
    subprocess.run([CONVERT, "-seed", "7", "-size", "1920x1080", "plasma:fractal",
                    "-blur", "0x1", "-depth", "8", "PNG24:" + png], check=True)
    subprocess.run([CONVERT, png, "-quality", "90", jpeg], check=True)
    inputs = []
    for label, picture in (("1920x1080 PNG", png), ("1920x1080 JPEG", jpeg)):
        dot = os.path.join(work, "dot" + os.path.splitext(picture)[1])
        subprocess.run([CONVERT, picture, "-resize", "1x1!", dot], check=True)
        inputs.append((label, picture, dot))
    return inputs


def logoflash_command(path):
    return [LOGOFLASH, "-n", path]


def convert_command(path, work):
    return [CONVERT, path, "-resize", "1024x600!", "-type", "TrueColor",
            "BMP3:" + os.path.join(work, "convert.bmp")]


def environment(work):
    env = dict(os.environ, PATH=STAND_INS + ":" + os.environ["PATH"],
               STAND_IN_LOG=os.path.join(work, "tools.log"),
               STAND_IN_PARTITION=os.path.join(work, "partition"),
               LOGOFLASH_TEST_DEVICE=os.path.join(work, "device"),
               STAND_IN_MEDIUM_TOOL=MEDIUM_TOOL, STAND_IN_FAT="12",
               STAND_IN_BLKID='/dev/vda1: PARTLABEL="boot-resource"\n',
               LOGOFLASH_TEST_FB="1024x600", LOGOFLASH_TEST_RELEASE="6.1.0-28-arm64",
               LOGOFLASH_TEST_POPEN_FAILS="", MAGICK_THREAD_LIMIT="1", OMP_NUM_THREADS="1")
    return env


def cpu_run(command, env):
    """CPU seconds (user + sys, with the children it waited for) and peak RSS in KiB."""
    process = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(process.pid, 0)
    if status != 0:
        raise SystemExit(f"{command[0]} failed (wait status {status})")
    return usage.ru_utime + usage.ru_stime, usage.ru_maxrss


def compare(label, picture, dot, runs, work, env):
    """One table row: gross and net CPU time of both programs."""
    ours, theirs, ours_dot, theirs_dot = [], [], [], []
    for _ in range(runs):
        ours.append(cpu_run(logoflash_command(picture), env))
        theirs.append(cpu_run(convert_command(picture, work), env))
        ours_dot.append(cpu_run(logoflash_command(dot), env)[0])
        theirs_dot.append(cpu_run(convert_command(dot, work), env)[0])
    cpu = [statistics.median(t for t, _ in ours), statistics.median(t for t, _ in theirs)]
    start = [statistics.median(ours_dot), statistics.median(theirs_dot)]
    net = [cpu[0] - start[0], cpu[1] - start[1]]
    ratio = net[0] / net[1]
    print(f"{label} (medians of {runs} alternating runs):")
    print(f"  whole run CPU time: logoflash {cpu[0] * 1000:.1f} ms, ImageMagick"
          f" {cpu[1] * 1000:.1f} ms, ratio {cpu[0] / cpu[1]:.2f}")
    print(f"  conversion CPU time: logoflash {net[0] * 1000:.1f} ms, ImageMagick"
          f" {net[1] * 1000:.1f} ms, ratio {ratio:.2f} (target <= {TARGET:.2f}):"
          f" {'met' if ratio <= TARGET else 'NOT met'}")
    print(f"  peak memory: logoflash {max(m for _, m in ours)} KiB,"
          f" ImageMagick {max(m for _, m in theirs)} KiB")
    return ratio <= TARGET


def confinement(label, picture, runs, env):
    """The confined conversion's CPU time against the same conversion in one process."""
    confined, inside = [], []
    for _ in range(runs):
        inside.append(cpu_run([BENCH_CONVERSION, "in-process", picture], env)[0])
        confined.append(cpu_run([BENCH_CONVERSION, "confined", picture], env)[0])
    ratio = statistics.median(confined) / statistics.median(inside)
    print(f"{label}, the confined reader (medians of {runs} alternating runs): confined"
          f" {statistics.median(confined) * 1000:.1f} ms, in one process"
          f" {statistics.median(inside) * 1000:.1f} ms, ratio {ratio:.3f} (target <="
          f" {CONFINEMENT_TARGET:.2f}): {'met' if ratio <= CONFINEMENT_TARGET else 'NOT met'}")
    return ratio <= CONFINEMENT_TARGET


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 9
    if os.environ.get("BENCH_LOGOFLASH_PRIVATE") != "1":
        build()
        privileged = [] if os.geteuid() == 0 else ["--user", "--map-root-user"]
        os.execvp("unshare", ["unshare", *privileged, "--mount", "env",
                              "BENCH_LOGOFLASH_PRIVATE=1", sys.executable, *sys.argv])
    with tempfile.TemporaryDirectory(prefix="bench-logoflash-") as work:
        private_mounts(work)
        env = environment(work)
        inputs = make_inputs(work)
        met = [compare(*case, runs, work, env) for case in inputs]
        met += [confinement(label, picture, runs, env) for label, picture, _ in inputs]
    return 0 if all(met) else 1


if __name__ == "__main__":
    sys.exit(main())
