#!/usr/bin/env python3
"""The Windows program under Wine, beside a baseline build, so that the
load of a shared machine falls on both.

  windows_run.py --exe PATH --baseline PATH [--prefix WINEPREFIX] [--quick]

For each image size: the whole run of each program, alternating, with its
output sent to /dev/null (wineserver holds a pipe open for seconds after the
program ends); the medians, and the median of the ratios of alternating
pairs, which moves less with the machine's load; and the number of write calls that
reach the header's file, counted with strace -f -y, against the target of one
write per 64 KiB of header plus a handful.
"""

import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

KiB = 1 << 10
MiB = 1 << 20

# (image size, rounds of each program)
SIZES = [(1 * MiB, 21), (16 * MiB, 15), (64 * MiB, 7)]
QUICK_SIZES = [(1 * MiB, 5), (16 * MiB, 3)]
# A handful of writes beyond one per 64 KiB of header.
WRITE_ALLOWANCE = 8


def scratch_dir():
    """On tmpfs where there is one, so that writeback does not stall
    whichever program happens to run last."""
    if os.path.isdir("/dev/shm") and os.access("/dev/shm", os.W_OK):
        return tempfile.mkdtemp(prefix="drv2h-wine-bench-", dir="/dev/shm")
    print("note: no tmpfs at /dev/shm, timing on disk", file=sys.stderr)
    return tempfile.mkdtemp(prefix="drv2h-wine-bench-")


def wine_env(prefix):
    env = dict(os.environ)
    env.update({"WINEPREFIX": prefix, "WINEDEBUG": "-all", "WINEDLLOVERRIDES": "mscoree,mshtml="})
    return env


def timed(exe, cwd, env):
    start = time.perf_counter()
    status = subprocess.call(["wine", exe], cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    seconds = time.perf_counter() - start
    if status != 0:
        sys.exit(f"{exe} failed with status {status}")
    return seconds


def header_writes(exe, cwd, env):
    """Write calls on a file whose name begins with _SYS_BIN.h, the
    temporary header among them."""
    trace = os.path.join(cwd, "strace.out")
    status = subprocess.call(["strace", "-f", "-y", "-qq", "-e", "trace=write,pwrite64,writev,pwritev",
                              "-o", trace, "wine", exe], cwd=cwd, env=env,
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
    if status != 0:
        sys.exit(f"strace of {exe} failed with status {status}")
    pattern = re.compile(r"\b(write|pwrite64|writev|pwritev)\(\d+<[^>]*/_SYS_BIN\.h[^>]*>")
    with open(trace, errors="replace") as f:
        count = sum(1 for line in f if pattern.search(line))
    os.remove(trace)
    return count


def human(size):
    return f"{size // MiB} MiB"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", required=True)
    parser.add_argument("--baseline", required=True)
    parser.add_argument("--prefix", default=os.path.join(os.getcwd(), "build-windows", "wineprefix"))
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    exe, baseline = os.path.abspath(args.exe), os.path.abspath(args.baseline)
    env = wine_env(os.path.abspath(args.prefix))
    have_strace = shutil.which("strace") is not None

    print(f"# drv2h.exe under Wine, {time.strftime('%Y-%m-%d')}, {os.cpu_count()} cores\n")
    print("| image | header | drv2h.exe | baseline | baseline / drv2h.exe (pairs) | writes to the header "
          "| baseline's writes | target |")
    print("|---|---|---|---|---|---|---|---|")
    work = scratch_dir()
    try:
        for size, rounds in (QUICK_SIZES if args.quick else SIZES):
            d = os.path.join(work, f"run-{size}")
            os.mkdir(d)
            with open(os.path.join(d, "drv.sys"), "wb") as f:
                f.write(os.urandom(size))
            timed(exe, d, env)
            header_size = os.path.getsize(os.path.join(d, "_SYS_BIN.h"))
            timed(baseline, d, env)
            if os.path.getsize(os.path.join(d, "_SYS_BIN.h")) != header_size:
                sys.exit("the baseline's header differs in size")
            times = {"new": [], "old": []}
            for _ in range(rounds):
                times["new"].append(timed(exe, d, env))
                times["old"].append(timed(baseline, d, env))
            new, old = statistics.median(times["new"]), statistics.median(times["old"])
            ratio = statistics.median(b / a for a, b in zip(times["new"], times["old"]))
            target = header_size // (64 * KiB) + WRITE_ALLOWANCE
            if have_strace:
                writes, old_writes = header_writes(exe, d, env), header_writes(baseline, d, env)
            else:
                writes = old_writes = "no strace"
            print(f"| {human(size)} | {header_size / MiB:.1f} MiB | {new * 1e3:.0f} ms "
                  f"| {old * 1e3:.0f} ms | {ratio:.2f} | {writes} | {old_writes} | <= {target} |")
            shutil.rmtree(d)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
