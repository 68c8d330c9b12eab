#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Holds the sources to their layers: an include points down or sideways, never up, and no two
source units (a .cpp with its .h) need each other, directly or round a loop.

The layers, lowest first: util, crypto, keys, the file kinds, the command families, main. A file's
layer is its folder's, unless LAYER_OF_FILE places it (a module that sits in a folder of another
layer until it moves). The includes and loops that are still there are listed, each once, in
known_debts.txt beside this script: a new one fails, and so does a listed one that is gone, so the
list only shrinks.

Usage: check_layers.py <source-root>
"""
import collections
import os
import re
import sys

LAYERS = ["util", "crypto", "keys", "format", "commands", "main"]
LAYER_OF_FOLDER = {
    "util": "util",
    "crypto": "crypto",
    "keys": "keys",
    "format": "format",
    "commands": "commands",
    "verify": "commands",
    "info": "commands",
    "main": "main",
}
# Modules whose layer is not their folder's.
LAYER_OF_FILE = {
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z0-9_]+/[^"]+)"', re.M)


def unit_of(path):
    return os.path.splitext(path)[0]


def layer_of(unit):
    # A module's list of failure codes declares names and texts and needs nothing: any layer may
    # include any of them.
    if unit.endswith("_errors") or unit == "util/error_codes":
        return "util"
    if unit in LAYER_OF_FILE:
        return LAYER_OF_FILE[unit]
    folder = unit.split("/", 1)[0]
    if folder not in LAYER_OF_FOLDER:
        sys.exit(f"check_layers: src/{unit}: folder '{folder}' has no layer; add it to LAYER_OF_FOLDER")
    return LAYER_OF_FOLDER[folder]


def loops(graph):
    """The strongly connected sets of more than one unit (Tarjan, iterative)."""
    index, low, on, stack, found = {}, {}, set(), [], []
    counter = 0
    for root in sorted(graph):
        if root in index:
            continue
        work = [(root, iter(sorted(graph.get(root, ()))))]
        index[root] = low[root] = counter
        counter += 1
        stack.append(root)
        on.add(root)
        while work:
            v, edges = work[-1]
            advanced = False
            for w in edges:
                if w not in index:
                    index[w] = low[w] = counter
                    counter += 1
                    stack.append(w)
                    on.add(w)
                    work.append((w, iter(sorted(graph.get(w, ())))))
                    advanced = True
                    break
                if w in on:
                    low[v] = min(low[v], index[w])
            if advanced:
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[v])
            if low[v] == index[v]:
                members = []
                while True:
                    w = stack.pop()
                    on.discard(w)
                    members.append(w)
                    if w == v:
                        break
                if len(members) > 1:
                    found.append(sorted(members))
    return found


def main():
    root = os.path.join(sys.argv[1], "src")
    here = os.path.dirname(os.path.abspath(__file__))
    graph = collections.defaultdict(set)
    debts = set()
    for folder in sorted(os.listdir(root)):
        if not os.path.isdir(os.path.join(root, folder)):
            continue
        for name in sorted(os.listdir(os.path.join(root, folder))):
            if not name.endswith((".cpp", ".h")):
                continue
            rel = f"{folder}/{name}"
            with open(os.path.join(root, rel), encoding="utf-8") as f:
                text = f.read()
            for target in INCLUDE.findall(text):
                if not os.path.exists(os.path.join(root, target)):
                    continue  # a generated header
                a, b = unit_of(rel), unit_of(target)
                if a == b:
                    continue
                graph[a].add(b)
                if LAYERS.index(layer_of(b)) > LAYERS.index(layer_of(a)):
                    debts.add(f"up {rel} -> {target}")
    for members in loops(graph):
        debts.add("loop " + " ".join(members))

    known = set()
    with open(os.path.join(here, "known_debts.txt"), encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if line and not line.startswith("#"):
                known.add(line)
    new, gone = sorted(debts - known), sorted(known - debts)
    for d in new:
        print(f"check_layers: new: {d}")
    for d in gone:
        print(f"check_layers: gone, take it off known_debts.txt: {d}")
    if new or gone:
        return 1
    print(f"check_layers: every include points down or sideways; {len(known)} known debts")
    return 0


if __name__ == "__main__":
    sys.exit(main())
