#!/usr/bin/env python3
"""What the image's check at the end of a run costs, side by side with an
earlier build, so that the load of a shared machine falls on both.

  image_check.py --drv2h PATH --baseline PATH [--size MIB] [--runs N]
                 [--ordinary-only]

Alternating the two programs on one image (256 MiB of random bytes by
default), in the current directory (on disk, or tmpfs such as /dev/shm):

1. An ordinary run: the image's stamp at the end is the one measured, and
   neither program reads it again.
2. A run whose image's modification time moves 50 ms in (touch -m): the
   build that reads a moved image again and compares ends with 0; one
   that fails at once on a moved time ends with 16.  --ordinary-only
   leaves this one out.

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


def one_run(program, work, touch_after):
    """Runs `program` in `work`; touches drv.sys's modification time
    `touch_after` seconds in, if given. Gives (seconds, status)."""
    header = os.path.join(work, "_SYS_BIN.h")
    if os.path.exists(header):
        os.unlink(header)
    start = time.monotonic()
    child = subprocess.Popen([program], cwd=work, stdout=subprocess.DEVNULL)
    if touch_after is not None:
        time.sleep(touch_after)
        os.utime(os.path.join(work, "drv.sys"), ns=(time.time_ns(), time.time_ns()))
    status = child.wait()
    return time.monotonic() - start, status


def compare(name, drv2h, baseline, work, runs, touch_after):
    ours, theirs, ratios, statuses = [], [], [], set()
    for _ in range(runs):
        t_ours, s_ours = one_run(drv2h, work, touch_after)
        t_theirs, s_theirs = one_run(baseline, work, touch_after)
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
        compare("ordinary run", drv2h, baseline, work, args.runs, None)
        if args.ordinary_only:
            return 0
        compare(f"modification time moved {int(TOUCH_AFTER_S * 1000)} ms in", drv2h, baseline,
                work, args.runs, TOUCH_AFTER_S)
    return 0


if __name__ == "__main__":
    sys.exit(main())
