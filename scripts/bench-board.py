#!/usr/bin/env python3
"""Benchmark of kmsshow and logoflash on the emulated board's own instruction set, in one run.

The board runs under `-icount shift=0,sleep=off` on one CPU: virtual time advances one nanosecond
a guest instruction and skips idle time, so a time measured in the guest is an instruction count
(kernel and user space) and repeats agree whatever the host's load. It does not model caches or
the cost of an instruction, so it compares variants and catches regressions; it is no wall clock.
The board boots twice, at 256 MB (where its kernel turns transparent huge pages off) and at 1 GiB.
The kernel's ftrace times each run in the guest, from the program's exec:

- kmsshow showing a 6000x4000 and a 1920x1080 JPEG on the 1024x600 panel, to its mode set
  (SETCRTC ioctl), against Debian's arm64 djpeg decoding the same file, exec to exit: the
  benchmark's photo-like pictures and two photographs (MATE's LadyBird and Wood backgrounds,
  brought to each size and saved at quality 90, 4:2:0). The instructions to the first frame are
  kmsshow's own figure. Targets: at most 0.93 and 1.03 times djpeg. Then each program's peak
  resident memory (busybox time's %M, put right for its unit: the largest resident set of the
  run; kmsshow's is reached by its mode set, after which it only holds and releases); target for
  kmsshow at most 16 MB on the photo-like 6000x4000 JPEG.
- logoflash's conversion of a 1920x1080 PNG and JPEG into the 1024x600 logo /run/bootlogo.bmp,
  as logoflash makes it (logoflash/tests/bench_conversion: the confined reader, its answer
  checked), exec to exit:
  - against the library's floor, the file loaded, rescaled and saved as a BMP in /run in one
    process (target at most 1.02), and against the same conversion unconfined in one process
    (the cost of the confinement); both whole runs, since all three start the same library;
  - against Debian's arm64 ImageMagick (`convert IN -resize 1024x600! -type TrueColor BMP3:OUT`),
    each less its run on a 1x1 picture of the same format: the programs' starts differ.
Each figure is the median of alternating repeats, with the spread of the repeats (largest less
smallest, over the median). For repeats that agree, the runs work in the guest's tmpfs, idle a
moment between them (the kernel finishes what the last one left it) and see no address-space
randomisation (a block's place against the 2 MiB of a huge page decides how many it gets).
The stripped static kmsshow's size is checked too (at most 880,000 bytes). The host's benchmarks
(bench-kmsshow.sh, bench-logoflash.py) stay beside this one.

    scripts/bench-board.py [repeats, default 5] [kmsshow | logoflash: that part alone]

Needs scripts/setup.sh (the board, the peers in board/cache/peers, the host's ImageMagick and
mate-backgrounds for the pictures). Exit status 0 when every target is met.
"""

import os
import re
import shlex
import shutil
import statistics
import subprocess
import sys
import tempfile

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, TOP)

import board  # noqa: E402
from board import builds, initramfs, paths  # noqa: E402

PEERS = os.path.join(paths.CACHE_DIR, "peers")
IMAGEMAGICK = "usr/lib/aarch64-linux-gnu/ImageMagick-6.9.11"
CODERS = [f"{IMAGEMAGICK}/modules-Q16/coders/{name}.{kind}"
          for name in ("png", "jpeg", "bmp") for kind in ("so", "la")]
PEER_PROGRAMS = ["usr/bin/djpeg", "usr/bin/convert-im6.q16"]
PEER_FOLDERS = ["etc/ImageMagick-6", f"{IMAGEMAGICK}/config-Q16", "usr/share/ImageMagick-6"]
BENCH_CONVERSION = os.path.join(paths.build_dir(), "logoflash", "tests", "bench_conversion")
HOST_CONVERT = "/usr/bin/convert-im6.q16"
MEMORY_SIZES = [256, 1024]
# DRM_IOCTL_MODE_SETCRTC: _IOWR('d', 0xA2, struct drm_mode_crtc), 0x68 bytes.
SETCRTC = 0xC06864A2
KMSSHOW_TARGETS = {"6000x4000": 0.93, "1920x1080": 1.03}
# The photographs beside the photo-like pictures, by name (2560x1600 at quality 85 and 2560x1920
# at 87 as shipped): a close-up of an insect on leaves and a wood's grain.
PHOTOGRAPHS = {name: f"/usr/share/backgrounds/mate/nature/{name}.jpg"
               for name in ("LadyBird", "Wood")}
RSS_PICTURE = "photo-6000x4000"
RSS_TARGET_KB = 16 * 1024
FLOOR_TARGET = 1.02
SIZE_TARGET = 880000
TRACING = "/sys/kernel/debug/tracing"
# Guest folder of the benchmark's files: tmpfs, so that no run waits for the shared folder.
WORK = "/tmp/bench"


def build():
    subprocess.run(["cmake", "--build", paths.build_dir(), "--target", "kmsshow",
                    "bench_conversion"], check=True, stdout=subprocess.DEVNULL)


def kmsshow_pictures():
    """(name, size) of each of kmsshow's pictures."""
    return [(f"{kind}-{size}", size) for kind in ["photo"] + list(PHOTOGRAPHS)
            for size in KMSSHOW_TARGETS]


def make_pictures(folder):
    """The photo-like JPEGs and the photographs for kmsshow; for logoflash the 1920x1080 one and
    its PNG, each with a 1x1 picture of its format."""
    for size in KMSSHOW_TARGETS:
        width, height = size.split("x")
        builds.photo(int(width), int(height), f"{folder}/photo-{size}.jpg")
        for name, source in PHOTOGRAPHS.items():
            subprocess.run([HOST_CONVERT, source, "-resize", f"{size}!", "-quality", "90",
                            "-sampling-factor", "2x2,1x1,1x1", f"{folder}/{name}-{size}.jpg"],
                           check=True)
    subprocess.run([HOST_CONVERT, f"{folder}/photo-1920x1080.jpg", f"PNG24:{folder}/photo.png"],
                   check=True)
    shutil.copy(f"{folder}/photo-1920x1080.jpg", f"{folder}/photo.jpg")
    for kind in ("png", "jpg"):
        subprocess.run([HOST_CONVERT, f"{folder}/photo.{kind}", "-resize", "1x1!",
                        f"{folder}/dot.{kind}"], check=True)


def put_peers(share):
    """djpeg and ImageMagick with their libraries and ImageMagick's configuration, laid out
    below share/peers/ as in the guest's root."""
    paths_below = initramfs.library_closure(PEER_PROGRAMS + CODERS, PEERS)
    paths_below.append("lib/ld-linux-aarch64.so.1")
    for path in paths_below:
        dest = os.path.join(share, "peers", path)
        os.makedirs(os.path.dirname(dest), exist_ok=True)
        shutil.copy(os.path.join(PEERS, path), dest)
    for folder in PEER_FOLDERS:
        shutil.copytree(os.path.join(PEERS, folder), os.path.join(share, "peers", folder),
                        symlinks=True)


# The guest's set-up: the files into tmpfs and the root, and ftrace recording each program's
# exec and exit and every mode set. Files the root has already stay: the running shell maps its
# libc, which a copy over it would truncate under it. Address-space randomisation is off, so that
# where a large block falls against the 2 MiB boundaries of transparent huge pages (at 1 GiB),
# and with it how many huge pages it gets, is the same in every run.
GUEST_SETUP = f"""set -e
echo 0 >/proc/sys/kernel/randomize_va_space
mkdir -p {WORK}
cp /host/pictures/* /host/bin/kmsshow /host/bin/bench_conversion {WORK}/
cd /host/peers
find . ! -type d | while read -r file; do
    [ -e "/$file" ] || {{ mkdir -p "/${{file%/*}}" && cp -a "$file" "/$file"; }}
done
ln -sf convert-im6.q16 /usr/bin/convert
cd {TRACING}
echo 0 >tracing_on
echo 16384 >buffer_size_kb
echo 'cmd == {SETCRTC:#x}' >events/syscalls/sys_enter_ioctl/filter
for event in syscalls/sys_enter_ioctl sched/sched_process_exec sched/sched_process_exit; do
    echo 1 >events/$event/enable
done
"""


def kmsshow_runs():
    """(label, command) of each run of one repeat of the kmsshow part."""
    runs = []
    for picture, _ in kmsshow_pictures():
        runs.append((f"kmsshow {picture}", f"{WORK}/kmsshow {WORK}/{picture}.jpg"))
        runs.append((f"djpeg {picture}", f"djpeg {WORK}/{picture}.jpg"))
    return runs


def logoflash_runs():
    runs = []
    for picture in ("photo", "dot"):
        for kind in ("png", "jpg"):
            path = f"{WORK}/{picture}.{kind}"
            for mode in ("confined", "in-process", "floor"):
                runs.append((f"{mode} {picture}.{kind}", f"{WORK}/bench_conversion {mode} {path}"))
            runs.append((f"convert {picture}.{kind}",
                         f"MAGICK_THREAD_LIMIT=1 convert {path} -resize '1024x600!'"
                         f" -type TrueColor BMP3:{WORK}/convert.bmp"))
    return runs


def guest_script(runs, repeats):
    """One warm-up round, then `repeats` rounds of every run in turn, traced. A run's output is
    dropped; a run that fails ends the script with its command and standard error. Between two
    runs the board idles for a moment (no time at all in the model): the kernel finishes what the
    last run left it to do (closing a DRM device is deferred to a worker: over a millisecond)
    before the next run starts. The runs work in the tmpfs folder: ImageMagick looks for its
    configuration in the working folder too, and a look into the shared folder waits for the host
    for as long as the host takes."""
    lines = [f"cd {WORK}", f"echo >{TRACING}/trace", f"echo 1 >{TRACING}/tracing_on"]
    for _ in range(repeats + 1):
        lines += [f"{command} >/dev/null 2>{WORK}/err ||"
                  f" {{ echo {shlex.quote(command)}; cat {WORK}/err; exit 1; }} >&2; sleep 0.1"
                  for _, command in runs]
    lines += [f"echo 0 >{TRACING}/tracing_on", f"cat {TRACING}/trace"]
    # Untraced, once each: the largest resident set of each run, as lines "rss <label> <KiB>".
    lines += [f"busybox time -a -o {WORK}/rss -f {shlex.quote(f'rss {label} %M')} {command}"
              f" >/dev/null 2>&1; sleep 0.1" for label, command in runs]
    lines += [f"cat {WORK}/rss"]
    return "\n".join(lines) + "\n"


EVENT = re.compile(r"-(\d+)\s+\[\d+\].*?\s(\d+)\.(\d+): (\w+)")
EXEC = re.compile(r"filename=(\S+)")


def program_name(command):
    """The name of the program a run's command starts (after its variable settings)."""
    return os.path.basename(next(word for word in command.split() if "=" not in word))


def durations(trace, runs, repeats):
    """The nanoseconds of each run, from the trace: exec of the run's program to its first mode
    set (kmsshow) or its exit. Returns {label: [ns of each repeat]}, the warm-up round left
    out."""
    programs = {program_name(command) for _, command in runs}
    starts, ends = [], {}
    for line in trace.splitlines():
        match = EVENT.search(line)
        if not match:
            continue
        pid, ns = int(match[1]), int(match[2]) * 10**9 + int(match[3].ljust(9, "0"))
        event = match[4]
        if event == "sched_process_exec":
            # The runs' programs in order; the pauses between them start others.
            if os.path.basename(EXEC.search(line)[1]) in programs:
                starts.append((pid, ns))
        elif pid not in ends and (event == "sys_ioctl" or
                                  (event == "sched_process_exit" and f"pid={pid} " in line)):
            ends[pid] = ns
    expected = len(runs) * (repeats + 1)
    if len(starts) != expected:
        raise SystemExit(f"bench-board: {len(starts)} programs traced, {expected} expected")
    times = {label: [] for label, _ in runs}
    for number, (pid, start) in enumerate(starts[len(runs):]):
        times[runs[number % len(runs)][0]].append(ends[pid] - start)
    return times


RSS = re.compile(r"^rss (.+) (\d+)$", re.MULTILINE)
# busybox 1.35's time takes the largest resident set, which Linux gives in KiB, for a count of
# pages and multiplies it by the page's KiB: against a run that holds 100 MB it says 442,400.
BUSYBOX_RSS_FACTOR = 4


def peak_memory(output):
    """{label: KiB} from the lines of the untraced runs."""
    return {match[1]: int(match[2]) // BUSYBOX_RSS_FACTOR for match in RSS.finditer(output)}


def median_and_spread(values):
    middle = statistics.median(values)
    return middle, (max(values) - min(values)) / middle


def ratio_line(what, ours, theirs, target=None):
    """Prints the ratio of the medians with both spreads; returns whether it meets `target`."""
    (a, a_spread), (b, b_spread) = median_and_spread(ours), median_and_spread(theirs)
    verdict = ""
    if target is not None:
        verdict = f" (target <= {target:.2f}: {'met' if a / b <= target else 'NOT met'})"
    print(f"  {what}: {a / b:.4f}{verdict}; {a / 1e6:.2f} ms against {b / 1e6:.2f} ms,"
          f" spreads {a_spread * 100:.2f} % and {b_spread * 100:.2f} %")
    return target is None or a / b <= target


def net(times, program, kind):
    """A program's runs on the picture less the median of its runs on the 1x1 picture."""
    start = statistics.median(times[f"{program} dot.{kind}"])
    return [t - start for t in times[f"{program} photo.{kind}"]]


def report_kmsshow(times, rss):
    met = True
    for picture, size in kmsshow_pictures():
        met &= ratio_line(f"kmsshow {picture}.jpg, exec to the mode set, against djpeg",
                          times[f"kmsshow {picture}"], times[f"djpeg {picture}"],
                          KMSSHOW_TARGETS[size])
        first, spread = median_and_spread(times[f"kmsshow {picture}"])
        print(f"  kmsshow {picture}.jpg: {first:,.0f} instructions to the first frame"
              f" (spread {spread * 100:.2f} %)")
        ours, theirs = rss[f"kmsshow {picture}"], rss[f"djpeg {picture}"]
        verdict = ""
        if picture == RSS_PICTURE:
            verdict = (f" (target <= {RSS_TARGET_KB / 1024:.0f} MB:"
                       f" {'met' if ours <= RSS_TARGET_KB else 'NOT met'})")
            met &= ours <= RSS_TARGET_KB
        print(f"  peak resident memory on {picture}.jpg: kmsshow {ours / 1024:.1f} MB{verdict},"
              f" djpeg {theirs / 1024:.1f} MB")
    return met


def report_logoflash(times):
    met = True
    for kind, label in (("png", "1920x1080 PNG"), ("jpg", "1920x1080 JPEG")):
        photo = f"photo.{kind}"
        met &= ratio_line(f"logoflash {label} against the library's floor",
                          times[f"confined {photo}"], times[f"floor {photo}"], FLOOR_TARGET)
        ratio_line(f"logoflash {label}, confined against in one process",
                   times[f"confined {photo}"], times[f"in-process {photo}"])
        ratio_line(f"logoflash {label} against ImageMagick, each less its 1x1 run",
                   net(times, "confined", kind), net(times, "convert", kind))
    return met


def measure(memory, repeats, pictures, parts):
    with board.Board(f"bench-board-{memory}", memory_mb=memory, icount=True,
                     boot_timeout=300) as b:
        b.put(builds.program("kmsshow"), "bin/kmsshow", 0o755)
        b.put(BENCH_CONVERSION, "bin/bench_conversion", 0o755)
        shutil.copytree(pictures, b.path("pictures"))
        put_peers(b.share)
        result = b.run(GUEST_SETUP, timeout=300)
        if result.status != 0:
            raise SystemExit(f"bench-board: the guest's set-up failed: {result.stderr.decode()}")
        times, rss = {}, {}
        for part in parts:
            runs = PARTS[part]()
            result = b.run(guest_script(runs, repeats), timeout=3600)
            if result.status != 0:
                raise SystemExit(f"bench-board: a run failed at {memory} MB:\n"
                                 f"{result.stderr.decode()}")
            times.update(durations(result.stdout.decode(), runs, repeats))
            rss.update(peak_memory(result.stdout.decode()))
    return times, rss


PARTS = {"kmsshow": kmsshow_runs, "logoflash": logoflash_runs}


def size_line():
    with tempfile.TemporaryDirectory() as work:
        stripped = os.path.join(work, "kmsshow")
        subprocess.run(["aarch64-linux-gnu-strip", "-o", stripped, builds.program("kmsshow")],
                       check=True)
        size = os.path.getsize(stripped)
    met = size <= SIZE_TARGET
    print(f"== kmsshow for the board, stripped: {size:,} bytes (target <= {SIZE_TARGET:,}:"
          f" {'met' if met else 'NOT met'})")
    return met


def main():
    repeats = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    parts = sys.argv[2:3] or list(PARTS)
    if not set(parts) <= set(PARTS):
        raise SystemExit(f"bench-board: the part is one of {', '.join(PARTS)}")
    build()
    met = size_line()
    with tempfile.TemporaryDirectory(prefix="bench-board-") as pictures:
        make_pictures(pictures)
        for memory in MEMORY_SIZES:
            times, rss = measure(memory, repeats, pictures, parts)
            print(f"== board model at {memory} MB, virtual time (one nanosecond an instruction)")
            if "kmsshow" in parts:
                met &= report_kmsshow(times, rss)
            if "logoflash" in parts:
                met &= report_logoflash(times)
    return 0 if met else 1


if __name__ == "__main__":
    sys.exit(main())
