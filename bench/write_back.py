#!/usr/bin/env python3
"""What the header's write-back as the run goes, and the image's second
reading, cost: every figure taken side by side in one run.

  write_back.py --drv2h PATH --before PATH --two-behind PATH [--quick]

1. As root where the cgroup v1 block-I/O controller is: how long SIGINT,
   sent 1 s and 3 s into a run on a 10 MiB image, takes to end the run on a
   loop device held to 2 MB/s of writes.
2. The durable run in a directory on disk (DRV2H_BENCH_DISK_DIR, the
   system's temporary directory by default): drv2h against the build
   before the write-back (--before) and the build that waited for every
   block but the last two (--two-behind), in turn, at 16, 64 and 256 MiB,
   with the disk's own speed (dd with conv=fsync) measured in the same run.
3. The image's digest: drv2h against the build that kept none
   (--two-behind) on tmpfs at 256 MiB; and drv2h on an image whose
   permissions change 50 ms into the run, which it then reads again,
   against the ordinary run.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from whole_run import MiB, human, throttled_interrupt, timed, tmpfs_dir, write_image  # noqa: E402


def in_turn(programs, d, rounds):
    """Runs each program once per round, in turn, in d: their medians, and
    the median ratio of each to the first within a round."""
    for program in programs:
        timed([program], d)
    times = [[] for _ in programs]
    for _ in range(rounds):
        for i, program in enumerate(programs):
            times[i].append(timed([program], d))
    medians = [statistics.median(t) for t in times]
    ratios = [statistics.median(a / b for a, b in zip(times[0], t)) for t in times]
    return medians, ratios


def disk_speed(d):
    """MB/s of a 256 MiB write flushed to the disk, as dd reports it."""
    out = subprocess.run(["dd", "if=/dev/zero", f"of={os.path.join(d, 'dd')}", "bs=1M",
                          "count=256", "conv=fsync"], capture_output=True, text=True).stderr
    os.remove(os.path.join(d, "dd"))
    return out.strip().splitlines()[-1].split(",")[-1].strip()


def durable(drv2h, before, two_behind, sizes):
    print("## The durable run on disk (medians; ratios are medians of the rounds)\n")
    disk = tempfile.mkdtemp(prefix="drv2h-bench-", dir=os.environ.get("DRV2H_BENCH_DISK_DIR"))
    try:
        print(f"The disk: {disk_speed(disk)} (dd, 256 MiB, conv=fsync), before the runs.\n")
        print("| image | drv2h | before | two behind | drv2h / before | drv2h / two behind |")
        print("|---|---|---|---|---|---|")
        for size, rounds in sizes:
            d = os.path.join(disk, f"run-{size}")
            os.mkdir(d)
            write_image(os.path.join(d, "drv.sys"), size)
            medians, ratios = in_turn([drv2h, before, two_behind], d, rounds)
            print(f"| {human(size)} | " + " | ".join(f"{m * 1e3:.0f} ms" for m in medians) +
                  f" | {ratios[1]:.2f} | {ratios[2]:.2f} |")
            shutil.rmtree(d)
        print(f"\nThe disk: {disk_speed(disk)}, after the runs.\n")
    finally:
        shutil.rmtree(disk, ignore_errors=True)


def metadata_changed_run(drv2h, d):
    """drv2h with the image's permissions changed 50 ms into the run."""
    image = os.path.join(d, "drv.sys")
    start = time.perf_counter()
    proc = subprocess.Popen([drv2h], cwd=d, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
    time.sleep(0.05)
    os.chmod(image, 0o600 if os.stat(image).st_mode & 0o077 else 0o644)
    status = proc.wait()
    seconds = time.perf_counter() - start
    if status != 0:
        sys.exit(f"{drv2h} failed with status {status} after the image's permissions changed")
    return seconds


def digest_cost(work, drv2h, undigested, size, rounds):
    print(f"## The image's digest, on tmpfs ({human(size)} image; medians)\n")
    d = os.path.join(work, "digest")
    os.mkdir(d)
    write_image(os.path.join(d, "drv.sys"), size)
    medians, ratios = in_turn([drv2h, undigested], d, rounds)
    print("| run | drv2h | without the digest | drv2h / without |")
    print("|---|---|---|---|")
    print(f"| ordinary | {medians[0] * 1e3:.0f} ms | {medians[1] * 1e3:.0f} ms "
          f"| {ratios[1]:.3f} |")
    ordinary, changed = [], []
    for _ in range(rounds):
        ordinary.append(timed([drv2h], d))
        changed.append(metadata_changed_run(drv2h, d))
    ratio = statistics.median(a / b for a, b in zip(changed, ordinary))
    print(f"\nPermissions changed 50 ms into the run, so that the image is read "
          f"again: {statistics.median(changed) * 1e3:.0f} ms against "
          f"{statistics.median(ordinary) * 1e3:.0f} ms, {ratio:.2f} times the ordinary run.\n")
    shutil.rmtree(d)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--drv2h", required=True)
    parser.add_argument("--before", required=True, help="the build before the write-back")
    parser.add_argument("--two-behind", required=True,
                        help="the build that waited for all but the last two blocks")
    parser.add_argument("--quick", action="store_true", help="fewer rounds")
    args = parser.parse_args()
    drv2h, before, two_behind = (os.path.abspath(p) for p in
                                 (args.drv2h, args.before, args.two_behind))
    print(f"# drv2h write-back, {time.strftime('%Y-%m-%d')}, {os.cpu_count()} cores\n")
    sizes = [(16 * MiB, 3), (64 * MiB, 3)] if args.quick else \
        [(16 * MiB, 11), (64 * MiB, 9), (256 * MiB, 5)]
    work = tmpfs_dir()
    try:
        throttled_interrupt(work, [("drv2h", drv2h), ("two behind", two_behind)], 10 * MiB,
                            [1, 3])
        durable(drv2h, before, two_behind, sizes)
        digest_cost(work, drv2h, two_behind, 256 * MiB, 3 if args.quick else 9)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
