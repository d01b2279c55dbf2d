#!/usr/bin/env python3
"""What the image's check at the end of a run costs, side by side with an
earlier build, so that the load of a shared machine falls on both.

  image_check.py --drv2h PATH --baseline PATH [--size MIB] [--runs N]
                 [--ordinary-only]

Alternating the two programs on one image (256 MiB of random bytes by
default), in the current directory (on disk, or tmpfs such as /dev/shm),
the old header removed before each run and not timed:

1. An ordinary run on an old image: its times an hour back, nobody writing.
2. An image changed just before the run: its first bytes written again in
   place (the same bytes) before each run, so that its times are the
   run's own second.
3. A writer that holds the image open for writing during the run and
   writes nothing: where a build takes a Linux lease, it takes none then,
   and reads the image again.
4. A run whose image's modification time moves 50 ms in (touch -m): the
   image is read again and compared, and both programs end with 0.
   --ordinary-only leaves 2 to 4 out.

For each, the median wall time of each program, the ratio of the medians,
the spread of the ratios of the alternating pairs, and the statuses seen.
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

MiB = 1 << 20
TOUCH_AFTER_S = 0.05
HOUR_S = 3600


def make_old(image):
    then = time.time() - HOUR_S
    os.utime(image, (then, then))


def rewrite_first_bytes(image):
    with open(image, "r+b") as f:
        first = f.read(8)
        f.seek(0)
        f.write(first)


def one_run(program, work, case):
    """Runs `program` in `work` as `case` makes it. Gives (seconds, status)."""
    header = os.path.join(work, "_SYS_BIN.h")
    image = os.path.join(work, "drv.sys")
    if os.path.exists(header):
        os.unlink(header)
    if case == "changed just before":
        rewrite_first_bytes(image)
    writer = os.open(image, os.O_WRONLY) if case == "writer open" else None
    start = time.monotonic()
    child = subprocess.Popen([program], cwd=work, stdout=subprocess.DEVNULL)
    if case == "time moved":
        time.sleep(TOUCH_AFTER_S)
        os.utime(image, ns=(time.time_ns(), time.time_ns()))
    status = child.wait()
    elapsed = time.monotonic() - start
    if writer is not None:
        os.close(writer)
    return elapsed, status


def compare(name, drv2h, baseline, work, runs):
    ours, theirs, ratios, statuses = [], [], [], set()
    image = os.path.join(work, "drv.sys")
    if name == "ordinary":
        make_old(image)
    for _ in range(runs):
        t_ours, s_ours = one_run(drv2h, work, name)
        t_theirs, s_theirs = one_run(baseline, work, name)
        ours.append(t_ours)
        theirs.append(t_theirs)
        ratios.append(t_ours / t_theirs)
        statuses.add((s_ours, s_theirs))
    print(f"{name}: drv2h {statistics.median(ours):.3f} s, baseline "
          f"{statistics.median(theirs):.3f} s, ratio of medians "
          f"{statistics.median(ours) / statistics.median(theirs):.2f} "
          f"(pairs {min(ratios):.2f} to {max(ratios):.2f}); statuses (drv2h, baseline) "
          f"{sorted(statuses)}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--drv2h", required=True)
    parser.add_argument("--baseline", required=True)
    parser.add_argument("--size", type=int, default=256, help="MiB")
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--ordinary-only", action="store_true")
    args = parser.parse_args()
    drv2h = os.path.abspath(args.drv2h)
    baseline = os.path.abspath(args.baseline)
    with tempfile.TemporaryDirectory(dir=os.getcwd()) as work:
        with open(os.path.join(work, "drv.sys"), "wb") as image:
            for _ in range(args.size):
                image.write(os.urandom(MiB))
        print(f"{args.size} MiB image, {args.runs} alternating pairs, in {os.getcwd()}")
        cases = ["ordinary"]
        if not args.ordinary_only:
            cases += ["changed just before", "writer open", "time moved"]
        for case in cases:
            compare(case, drv2h, baseline, work, args.runs)
    return 0


if __name__ == "__main__":
    sys.exit(main())
