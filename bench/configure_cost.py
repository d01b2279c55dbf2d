#!/usr/bin/env python3
"""What drv2h_add_image costs the configure of a user's project.

    python3 bench/configure_cost.py --prefix INSTALLED_DRV2H
        [--baseline OTHER_INSTALLED_DRV2H] [--rounds N]

Times a fresh configure (an empty build directory, Ninja) of a project
with 1, 10 and 50 images through drv2h_add_image, each in a target of its
own, against the same project without drv2h (the targets alone), and with
--baseline against another install of drv2h too, in rounds that take each
project in turn, so that the machine's load falls on all of them alike.
Prints each project's median and spread, and the median's excess over the
project without drv2h.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import tempfile
import time

IMAGE_COUNTS = (1, 10, 50)


def write_project(root, images, with_drv2h):
    os.makedirs(root)
    with open(os.path.join(root, "drv.sys"), "wb") as out:
        out.write(bytes(range(256)) * 16)
    with open(os.path.join(root, "loader.c"), "w") as out:
        out.write("int main(void) { return 0; }\n")
    lines = [
        "cmake_minimum_required(VERSION 3.25)",
        "project(cost LANGUAGES C)",
    ]
    if with_drv2h:
        lines.append("find_package(drv2h 1 REQUIRED)")
    for i in range(images):
        lines.append(f"add_executable(loader{i} loader.c)")
        if with_drv2h:
            lines.append(f"drv2h_add_image(loader{i} drv.sys NAME image{i})")
    with open(os.path.join(root, "CMakeLists.txt"), "w") as out:
        out.write("\n".join(lines) + "\n")


def configure(source, build, prefix):
    shutil.rmtree(build, ignore_errors=True)
    started = time.monotonic()
    subprocess.run(
        ["cmake", "-S", source, "-B", build, "-G", "Ninja", f"-DCMAKE_PREFIX_PATH={prefix}"],
        check=True,
        stdout=subprocess.DEVNULL,
    )
    return time.monotonic() - started


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--prefix", required=True, help="an installed drv2h")
    parser.add_argument("--baseline", help="another installed drv2h, timed beside it")
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    prefixes = {"drv2h": args.prefix}
    if args.baseline:
        prefixes["baseline"] = args.baseline
    work = tempfile.mkdtemp(prefix="drv2h-configure-cost.")
    try:
        projects = []
        for images in IMAGE_COUNTS:
            write_project(os.path.join(work, f"{images}_plain"), images, False)
            projects.append((f"{images}_plain", f"{images}_plain", args.prefix))
            write_project(os.path.join(work, f"{images}_images"), images, True)
            for which, prefix in prefixes.items():
                projects.append((f"{images}_{which}", f"{images}_images", prefix))
        times = {name: [] for name, _, _ in projects}
        for _ in range(args.rounds):
            for name, source, prefix in projects:
                times[name].append(
                    configure(os.path.join(work, source), os.path.join(work, name + "-build"),
                              prefix))
        print("images  " + "  ".join(f"{which:24}" for which in ["without drv2h", *prefixes]))
        for images in IMAGE_COUNTS:
            plain = statistics.median(times[f"{images}_plain"])
            cells = []
            for which in ["plain", *prefixes]:
                runs = times[f"{images}_{which}"]
                median = statistics.median(runs)
                excess = "" if which == "plain" else f" {median - plain:+.2f}"
                cells.append(f"{median:.2f} s ({min(runs):.2f}-{max(runs):.2f}){excess}")
            print(f"{images:6}  " + "  ".join(f"{cell:24}" for cell in cells))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
