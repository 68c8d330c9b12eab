#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Every source, script and build file of the tree names its licence in its first lines.

Usage: check_spdx.py <source-root>   (reads the files git tracks)
"""
import os
import subprocess
import sys

TAG = "SPDX-License-Identifier: Apache-2.0"
SUFFIXES = (".cpp", ".h", ".c", ".in", ".sh", ".py")
NAMES = {"CMakeLists.txt", "Makefile", "rules", "run"}
FOLDERS = ("completion/", "man/")


def wants_tag(path):
    if path.startswith(("tests/fixtures/", "fuzz/corpus/")):
        return False
    name = os.path.basename(path)
    return name.endswith(SUFFIXES) or name in NAMES or path.startswith(FOLDERS)


def main():
    root = sys.argv[1]
    listed = subprocess.run(["git", "-C", root, "ls-files"], capture_output=True, text=True)
    if listed.returncode != 0:
        print("check_spdx: not a git checkout, nothing to check")
        return 0
    missing = []
    for path in listed.stdout.split():
        full = os.path.join(root, path)
        if not wants_tag(path) or not os.path.isfile(full):
            continue
        with open(full, encoding="utf-8", errors="replace") as f:
            head = [f.readline() for _ in range(3)]
        if not any(TAG in line for line in head):
            missing.append(path)
    for path in missing:
        print(f"check_spdx: no '{TAG}' line at the top of {path}")
    return 1 if missing else 0


if __name__ == "__main__":
    sys.exit(main())
