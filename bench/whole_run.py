#!/usr/bin/env python3
"""Whole-run figures for drv2h, each taken side by side with what it is
compared with, so that the load of a shared machine falls on both.

  whole_run.py --drv2h PATH [--portable PATH] [--quick]

1. Time: drv2h on images of 64 KiB to 256 MiB, alternating with cat copying a
   file the size of the header (the floor: writing those bytes at all) and
   with xxd -i on the same image. Medians, the ratios, drv2h's peak memory.
2. What the header costs its includer: compile time and peak memory of the
   header for a 16 MiB image against xxd -i's array, with gcc and clang.
3. User-space instructions per input byte for a 4 MiB image, counted by
   callgrind, which does not move with the machine's load.
4. With --unflushed PATH (a build that renames the header without flushing
   it to the disk first): drv2h against it, alternating, on tmpfs and in a
   directory on disk, so that the flush's cost shows where it is paid.
5. With --baseline PATH (an earlier build): drv2h against it, alternating,
   and both programs' peak memory.
6. How long a SIGINT takes to end a run, sent 50 ms into it, on sparse
   images up to 1900 MiB, for drv2h and for the baseline.
7. With --before PATH (the build before the run's transaction moved into
   one place and its header was written back as it goes): drv2h against
   it, alternating, on tmpfs and on disk, the durable run; and, as root
   where the cgroup v1 block-I/O controller is, how long SIGINT takes to
   end a run of each on a loop device throttled to 2 MB/s.
"""

import argparse
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

KiB = 1 << 10
MiB = 1 << 20

# (image size, rounds of drv2h and cat, rounds of xxd -i)
SIZES = [(64 * KiB, 41, 11), (1 * MiB, 21, 5), (16 * MiB, 11, 3), (256 * MiB, 11, 3)]
QUICK_SIZES = [(64 * KiB, 11, 3), (1 * MiB, 7, 3), (16 * MiB, 3, 1)]


def tmpfs_dir():
    """A scratch directory on tmpfs where there is one: on disk, writeback
    stalls whichever command happens to run last."""
    with open("/proc/mounts") as mounts:
        for line in mounts:
            fields = line.split()
            if fields[2] == "tmpfs" and fields[1] == "/dev/shm" and os.access(fields[1], os.W_OK):
                return tempfile.mkdtemp(prefix="drv2h-bench-", dir=fields[1])
    print("note: no tmpfs at /dev/shm, timing on disk", file=sys.stderr)
    return tempfile.mkdtemp(prefix="drv2h-bench-")


def timed(argv, cwd, stdout_path=None):
    """Runs argv; returns its seconds. Truncating the old output file counts,
    as it does for `cmd > file` in a shell and as drv2h's removal of its old
    header does."""
    start = time.perf_counter()
    out = open(stdout_path, "wb") if stdout_path else subprocess.DEVNULL
    try:
        status = subprocess.call(argv, cwd=cwd, stdout=out, stderr=subprocess.DEVNULL,
                                 stdin=subprocess.DEVNULL)
        seconds = time.perf_counter() - start
    finally:
        if stdout_path:
            out.close()
    if status != 0:
        sys.exit(f"{argv[0]} failed with status {status}")
    return seconds


def timed_with_peak(argv, cwd):
    """Runs argv through GNU time; returns (seconds, peak resident KiB). A
    process forked by this script itself would carry the interpreter's own
    pages into the figure."""
    start = time.perf_counter()
    proc = subprocess.run(["/usr/bin/time", "-f", "%M"] + argv, cwd=cwd, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, text=True)
    seconds = time.perf_counter() - start
    if proc.returncode != 0:
        sys.exit(f"{argv[0]} failed with status {proc.returncode}:\n{proc.stderr}")
    return seconds, int(proc.stderr.split()[-1])


def human(size):
    return f"{size // MiB} MiB" if size >= MiB else f"{size // KiB} KiB"


def write_image(path, size):
    with open(path, "wb") as f:
        f.write(os.urandom(size))


def whole_run(work, drv2h, portable, sizes):
    print("## Whole run (medians; drv2h/cat is the median of alternating pairs)\n")
    cols = ["image", "drv2h", "cat floor", "xxd -i", "drv2h/cat", "xxd/drv2h", "drv2h peak RSS"]
    if portable:
        cols.insert(2, "portable")
    print("| " + " | ".join(cols) + " |")
    print("|" + "---|" * len(cols))
    for size, rounds, xxd_rounds in sizes:
        d = os.path.join(work, f"run-{size}")
        os.mkdir(d)
        write_image(os.path.join(d, "drv.sys"), size)
        timed([drv2h], d)
        header = os.path.join(d, "cat-source.h")
        shutil.copy(os.path.join(d, "_SYS_BIN.h"), header)
        times = {"drv2h": [], "portable": [], "cat": [], "xxd": []}
        for r in range(rounds):
            times["drv2h"].append(timed([drv2h], d))
            times["cat"].append(timed(["cat", header], d, os.path.join(d, "cat-out.h")))
            if portable:
                times["portable"].append(timed([portable], d))
            if r < xxd_rounds:
                times["xxd"].append(timed(["xxd", "-i", "drv.sys"], d, os.path.join(d, "xxd-out.h")))
        peak = timed_with_peak([drv2h], d)[1]
        med = {k: statistics.median(v) for k, v in times.items() if v}
        pair_ratio = statistics.median(a / b for a, b in zip(times["drv2h"], times["cat"]))
        row = [human(size), f"{med['drv2h'] * 1e3:.2f} ms", f"{med['cat'] * 1e3:.2f} ms",
               f"{med['xxd'] * 1e3:.1f} ms", f"{pair_ratio:.2f}", f"{med['xxd'] / med['drv2h']:.1f}",
               f"{peak / KiB:.1f} MiB"]
        if portable:
            row.insert(2, f"{med['portable'] * 1e3:.2f} ms")
        print("| " + " | ".join(row) + " |")
        shutil.rmtree(d)
    print()


def compile_cost(work, drv2h, size):
    print(f"## Compiling the header of a {human(size)} image (one run each)\n")
    d = os.path.join(work, "compile")
    os.mkdir(d)
    write_image(os.path.join(d, "drv.sys"), size)
    timed([drv2h], d)
    timed(["xxd", "-i", "drv.sys"], d, os.path.join(d, "xxd.h"))
    print("| compiler | drv2h header | xxd -i array | xxd/drv2h time | xxd/drv2h memory |")
    print("|---|---|---|---|---|")
    for cc in ("gcc", "clang"):
        if not shutil.which(cc):
            print(f"| {cc} | not installed | | | |")
            continue
        got = {}
        for name in ("_SYS_BIN.h", "xxd.h"):
            got[name] = timed_with_peak([cc, "-x", "c", "-c", name, "-o", os.devnull], d)
        (t1, m1), (t2, m2) = got["_SYS_BIN.h"], got["xxd.h"]
        print(f"| {cc} | {t1:.2f} s, {m1 / KiB:.0f} MiB | {t2:.2f} s, {m2 / KiB:.0f} MiB "
              f"| {t2 / t1:.1f} | {m2 / m1:.1f} |")
    print()
    shutil.rmtree(d)


def instructions(argv, cwd):
    out = os.path.join(cwd, "callgrind.out")
    proc = subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}"] + argv,
                          cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    match = re.search(r"Collected : (\d+)", proc.stderr)
    if proc.returncode != 0 or not match:
        sys.exit(f"callgrind failed on {argv[0]}:\n{proc.stderr}")
    os.remove(out)
    return int(match.group(1))


def instruction_count(work, drv2h, portable, xxd_size):
    size = 4 * MiB
    print(f"## User-space instructions per input byte (callgrind, whole run)\n")
    if not shutil.which("valgrind"):
        print("valgrind is not installed\n")
        return
    d = os.path.join(work, "callgrind")
    os.mkdir(d)
    write_image(os.path.join(d, "drv.sys"), size)
    print("| program | image | instructions | per input byte |")
    print("|---|---|---|---|")
    runs = [("drv2h", [drv2h], size)]
    if portable:
        runs.append(("drv2h, portable writer", [portable], size))
    for name, argv, n in runs:
        count = instructions(argv, d)
        print(f"| {name} | {human(n)} | {count:,} | {count / n:.2f} |")
    # xxd is measured on a smaller image: callgrind runs it some fifty
    # times slower than the machine does.
    write_image(os.path.join(d, "small.sys"), xxd_size)
    count = instructions(["xxd", "-i", "small.sys", "xxd-out.h"], d)
    print(f"| xxd -i | {human(xxd_size)} | {count:,} | {count / xxd_size:.0f} |")
    print()
    shutil.rmtree(d)


def alternate(first, second, d, size, rounds):
    """Runs two programs in turn on an image of `size` bytes in d; returns
    their median seconds and the median of the pairs' ratios."""
    os.mkdir(d)
    write_image(os.path.join(d, "drv.sys"), size)
    timed([first], d)
    a, b = [], []
    for _ in range(rounds):
        a.append(timed([first], d))
        b.append(timed([second], d))
    return statistics.median(a), statistics.median(b), statistics.median(
        x / y for x, y in zip(a, b))


def on_tmpfs_and_disk(work, title, other, first, second, sizes):
    """`first` against `second` (called `other`), alternating, on tmpfs and
    in a directory on disk: medians, and the median of the pairs' ratios."""
    print(f"## {title} (medians; the ratio is the median of alternating pairs)\n")
    print(f"| directory | image | drv2h | {other} | drv2h / {other} |")
    print("|---|---|---|---|---|")
    disk = tempfile.mkdtemp(prefix="drv2h-bench-", dir=os.environ.get("DRV2H_BENCH_DISK_DIR"))
    try:
        for place, root in (("tmpfs", work), ("disk", disk)):
            for size, rounds, _ in sizes:
                d = os.path.join(root, f"pair-{size}")
                a, b, ratio = alternate(first, second, d, size, rounds)
                print(f"| {place} | {human(size)} | {a * 1e3:.2f} ms "
                      f"| {b * 1e3:.2f} ms | {ratio:.2f} |")
                shutil.rmtree(d)
    finally:
        shutil.rmtree(disk, ignore_errors=True)
    print()


def flush_cost(work, drv2h, unflushed, sizes):
    on_tmpfs_and_disk(work, "The flush to the disk", "without the flush", drv2h, unflushed, sizes)


def against_baseline(work, drv2h, baseline, sizes):
    print("## Against the baseline (medians; the ratio is the median of alternating pairs)\n")
    print("| image | drv2h | baseline | drv2h / baseline | drv2h peak RSS | baseline peak RSS |")
    print("|---|---|---|---|---|---|")
    for size, rounds, _ in sizes:
        d = os.path.join(work, f"baseline-{size}")
        new, old, ratio = alternate(drv2h, baseline, d, size, rounds)
        peaks = [timed_with_peak([p], d)[1] / KiB for p in (drv2h, baseline)]
        print(f"| {human(size)} | {new * 1e3:.2f} ms "
              f"| {old * 1e3:.2f} ms | {ratio:.2f} "
              f"| {peaks[0]:.1f} MiB | {peaks[1]:.1f} MiB |")
        shutil.rmtree(d)
    print()


def interrupt_latency(work, programs, sizes, rounds):
    print("## From SIGINT to the end of the run, sent 50 ms in (median, worst)\n")
    print("| image | " + " | ".join(name for name, _ in programs) + " |")
    print("|---|" + "---|" * len(programs))
    for size in sizes:
        d = os.path.join(work, f"interrupt-{size}")
        os.mkdir(d)
        with open(os.path.join(d, "drv.sys"), "wb") as f:
            f.truncate(size)
        cells = []
        for _, program in programs:
            waits = []
            for _ in range(rounds):
                proc = subprocess.Popen([program], cwd=d, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL,
                                        preexec_fn=default_sigint)
                time.sleep(0.05)
                start = time.perf_counter()
                proc.send_signal(signal.SIGINT)
                proc.wait()
                waits.append(time.perf_counter() - start)
            cells.append(f"{statistics.median(waits) * 1e3:.1f} ms, {max(waits) * 1e3:.1f} ms")
        print(f"| {human(size)} | " + " | ".join(cells) + " |")
        shutil.rmtree(d)
    print()


def durable_against_before(work, drv2h, before, sizes):
    on_tmpfs_and_disk(work, "Against the build before", "before", drv2h, before, sizes)


def default_sigint():
    """For a child that SIGINT must reach: a job started in the background
    of a non-interactive shell (`bench/run.sh &`) inherits SIGINT ignored,
    and drv2h keeps an inherited "ignored"."""
    signal.signal(signal.SIGINT, signal.SIG_DFL)


def run_quietly(command):
    return subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0


def throttled_interrupt(work, programs, image_size, delays):
    """SIGINT `delay` seconds into a run on an ext4 loop device that the
    block-I/O controller holds to 2 MB/s of writes: seconds to the run's end."""
    print(f"## From SIGINT to the end of a run on a disk of 2 MB/s ({human(image_size)} image)\n")
    blkio = "/sys/fs/cgroup/blkio"
    if os.geteuid() != 0 or not os.path.exists(os.path.join(blkio, "blkio.throttle.write_bps_device")):
        print("needs root and the cgroup v1 block-I/O controller\n")
        return
    disk, mounted = os.path.join(work, "throttled.img"), os.path.join(work, "throttled")
    with open(disk, "wb") as f:
        f.truncate(256 * MiB)
    os.mkdir(mounted)
    if not run_quietly(["mkfs.ext4", "-q", "-F", disk]):
        print("mkfs.ext4 cannot make a file system here\n")
        return
    device = subprocess.run(["losetup", "-f", "--show", disk], capture_output=True,
                            text=True).stdout.strip()
    group = os.path.join(blkio, f"drv2h-bench-{os.getpid()}")
    try:
        if not device or not run_quietly(["mount", device, mounted]):
            print("a loop device cannot be set up or mounted here\n")
            return
        os.mkdir(group)
        rdev = os.stat(device).st_rdev
        with open(os.path.join(group, "blkio.throttle.write_bps_device"), "w") as f:
            f.write(f"{os.major(rdev)}:{os.minor(rdev)} 2000000\n")
        write_image(os.path.join(mounted, "drv.sys"), image_size)
        os.sync()
        print("| sent after | " + " | ".join(name for name, _ in programs) + " |")
        print("|---|" + "---|" * len(programs))
        for delay in delays:
            cells = []
            for _, program in programs:
                proc = subprocess.Popen(
                    ["sh", "-c", f"echo $$ > {group}/cgroup.procs && exec \"$0\"", program],
                    cwd=mounted, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                    stdin=subprocess.DEVNULL, preexec_fn=default_sigint)
                time.sleep(delay)
                start = time.perf_counter()
                proc.send_signal(signal.SIGINT)
                proc.wait()
                cells.append(f"{time.perf_counter() - start:.2f} s")
                for name in os.listdir(mounted):
                    if name.startswith("_SYS_BIN.h"):
                        os.remove(os.path.join(mounted, name))
                os.sync()
            print(f"| {delay} s | " + " | ".join(cells) + " |")
        print()
    finally:
        run_quietly(["umount", mounted])
        if device:
            run_quietly(["losetup", "-d", device])
        if os.path.isdir(group):
            os.rmdir(group)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--drv2h", required=True)
    parser.add_argument("--portable")
    parser.add_argument("--unflushed", help="a drv2h that does not flush the header to the disk")
    parser.add_argument("--baseline", help="an earlier drv2h to compare with")
    parser.add_argument("--before", help="the build before the transaction and the write-back")
    parser.add_argument("--only", choices=["baseline", "before"],
                        help="only the figures against the baseline and the interruptions")
    parser.add_argument("--quick", action="store_true", help="smaller images, fewer rounds")
    args = parser.parse_args()
    drv2h = os.path.abspath(args.drv2h)
    portable = os.path.abspath(args.portable) if args.portable else None
    print(f"# drv2h benchmarks, {time.strftime('%Y-%m-%d')}, {os.cpu_count()} cores\n")
    work = tmpfs_dir()
    sizes = QUICK_SIZES if args.quick else SIZES
    try:
        if args.before:
            before = os.path.abspath(args.before)
            durable_against_before(work, drv2h, before, sizes)
            throttled_interrupt(work, [("drv2h", drv2h), ("before", before)], 10 * MiB,
                                [1, 2, 4])
        if args.only == "before":
            return
        if args.baseline:
            baseline = os.path.abspath(args.baseline)
            against_baseline(work, drv2h, baseline, sizes)
            interrupt_latency(work, [("drv2h", drv2h), ("baseline", baseline)],
                              [16 * MiB, 256 * MiB, 1900 * MiB], 3 if args.quick else 7)
        if args.only == "baseline":
            return
        whole_run(work, drv2h, portable, sizes)
        compile_cost(work, drv2h, 1 * MiB if args.quick else 16 * MiB)
        instruction_count(work, drv2h, portable, 64 * KiB if args.quick else 256 * KiB)
        if args.unflushed:
            flush_cost(work, drv2h, os.path.abspath(args.unflushed),
                       QUICK_SIZES if args.quick else SIZES)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
