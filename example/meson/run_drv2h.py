"""Runs drv2h on one image for a build: run_drv2h.py DRV2H IMAGE HEADER.

drv2h works in its current directory, so the image is copied as drv.sys
into a directory of its own beside HEADER, drv2h runs there, and its
_SYS_BIN.h is moved onto HEADER. drv2h's own status is the script's."""
import os
import shutil
import subprocess
import sys
import tempfile

drv2h, image, header = (os.path.abspath(p) for p in sys.argv[1:4])
work = tempfile.mkdtemp(prefix=os.path.basename(header) + ".", dir=os.path.dirname(header))
try:
    shutil.copyfile(image, os.path.join(work, "drv.sys"))
    status = subprocess.call([drv2h], cwd=work)
    if status == 0:
        os.replace(os.path.join(work, "_SYS_BIN.h"), header)
finally:
    shutil.rmtree(work)
sys.exit(status)
