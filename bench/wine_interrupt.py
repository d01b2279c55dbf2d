#!/usr/bin/env python3
"""How soon the Windows program under Wine answers SIGINT, which Wine turns
into a console Ctrl-C.

  wine_interrupt.py --exe PATH [--prefix WINEPREFIX] [--arch win32] [--runs N]

Two figures, as doc/windows.md gives them:

- the delay: SIGINT once the temporary header has passed 1 MiB, on a large
  sparse image, and the time from the signal to the program's end;
- the start-up window: SIGINT at a set time after the start, on an image
  whose run lasts longer than the window, and how the run ended: by
  Ctrl-C's status, by SIGINT itself (before Wine has a handler, and before
  the program has made anything), or with 0 (a signal that Wine took
  before the program's handler was there).

Each run's output goes to /dev/null: wineserver keeps a pipe open for
seconds after the program ends.
"""

import argparse
import glob
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

MiB = 1 << 20
CTRL_C_STATUS = 0xC000013A & 0xFF
DELAY_IMAGE = 1024 * MiB
WINDOW_IMAGE = 256 * MiB
WINDOW_STEPS_MS = [0, 10, 20, 50, 75, 100, 150, 200, 400]


def temp_size(directory):
    sizes = [os.path.getsize(p) for p in glob.glob(os.path.join(directory, "_SYS_BIN.h.*.tmp"))
             if os.path.exists(p)]
    return max(sizes, default=-1)


def start(exe, directory, environment):
    return subprocess.Popen(["wine", exe], cwd=directory, env=environment,
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)


def fresh(directory, image_size):
    for name in os.listdir(directory):
        if name != "drv.sys":
            os.remove(os.path.join(directory, name))
    with open(os.path.join(directory, "drv.sys"), "wb") as image:
        image.truncate(image_size)


def delay(exe, directory, environment):
    fresh(directory, DELAY_IMAGE)
    child = start(exe, directory, environment)
    deadline = time.monotonic() + 60
    while temp_size(directory) < MiB and child.poll() is None and time.monotonic() < deadline:
        time.sleep(0.001)
    sent = time.monotonic()
    child.send_signal(signal.SIGINT)
    status = child.wait()
    return time.monotonic() - sent, status


def window(exe, directory, environment, after_ms):
    fresh(directory, WINDOW_IMAGE)
    child = start(exe, directory, environment)
    time.sleep(after_ms / 1000)
    child.send_signal(signal.SIGINT)
    return child.wait()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--exe", required=True)
    parser.add_argument("--prefix", default=os.path.expanduser("~/.wine-drv2h-bench"))
    parser.add_argument("--runs", type=int, default=9)
    parser.add_argument("--arch", default="win32", help="the prefix's WINEARCH (win32)")
    args = parser.parse_args()
    environment = dict(os.environ, WINEPREFIX=args.prefix, WINEARCH=args.arch, WINEDEBUG="-all")
    subprocess.run(["wine", "wineboot", "--init"], env=environment, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    subprocess.run(["wineserver", "-w"], env=environment, check=True)
    directory = tempfile.mkdtemp(prefix="drv2h-wine-interrupt-")
    try:
        exe = os.path.abspath(args.exe)
        delays = []
        for _ in range(args.runs):
            seconds, status = delay(exe, directory, environment)
            if status != CTRL_C_STATUS:
                print(f"note: a run ended with {status}, not Ctrl-C's status", file=sys.stderr)
            delays.append(seconds)
        print(f"SIGINT to the end, {args.runs} runs: median {statistics.median(delays):.2f} s, "
              f"range {min(delays):.2f} to {max(delays):.2f} s")
        for after_ms in WINDOW_STEPS_MS:
            statuses = [window(exe, directory, environment, after_ms) for _ in range(3)]
            ended = {"Ctrl-C": sum(status == CTRL_C_STATUS for status in statuses),
                     "SIGINT itself": sum(status == -signal.SIGINT for status in statuses),
                     "0": sum(status == 0 for status in statuses)}
            print(f"SIGINT {after_ms:4d} ms after the start, {len(statuses)} runs: ended by " +
                  ", ".join(f"{how} {count}" for how, count in ended.items()))
    finally:
        shutil.rmtree(directory)


if __name__ == "__main__":
    main()
