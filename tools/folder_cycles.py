#!/usr/bin/env python3
"""Finds cycles among the framework's folders.

The folders of framework/ (base/, log/, platform/, ...) are meant to form
layers: a folder includes only folders below it. This script reads the quoted
includes (#include "folder/file.h") of the framework's product files, builds
the graph of which folder includes which, and lists every group of folders
that include each other (a strongly connected component of that graph),
with the include lines that make each edge of the group.

Left out, as they are not part of the library: tests (*_test.cpp),
benchmarks (*_bench.cpp), fuzz targets (*_fuzz.cpp), test support
(*_test_support.h) and the test-only helpers in testing/.

Usage: tools/folder_cycles.py [FRAMEWORK_DIR]   (default: framework/ beside tools/)
Status: 0 without a cycle (the layers are printed, lowest first), 1 with one,
2 when FRAMEWORK_DIR is not a folder.
"""

import os
import re
import sys
from collections import defaultdict

SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc")
LEFT_OUT_SUFFIXES = ("_test.cpp", "_bench.cpp", "_fuzz.cpp", "_test_support.h")
LEFT_OUT_FOLDERS = {"testing"}
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def product_files(root):
    """Yields the product files under root as paths relative to it."""
    for folder, dirs, files in os.walk(root):
        rel_folder = os.path.relpath(folder, root)
        if rel_folder == ".":
            dirs[:] = [d for d in dirs if d not in LEFT_OUT_FOLDERS]
        dirs.sort()
        for name in sorted(files):
            if name.endswith(SOURCE_SUFFIXES) and not name.endswith(LEFT_OUT_SUFFIXES):
                yield os.path.normpath(os.path.join(rel_folder, name))


def top_folder(rel_path):
    parts = rel_path.split(os.sep)
    return parts[0] if len(parts) > 1 else None


def included_folder(root, including, target):
    """The top folder of root that a quoted include names, as the compiler finds
    it: beside the including file first, then from root (the include path).
    None for a file outside root's folders."""
    beside = os.path.normpath(os.path.join(os.path.dirname(including), target))
    if os.path.isfile(os.path.join(root, beside)) and not beside.startswith(".."):
        return top_folder(beside)
    first = os.path.normpath(target).split(os.sep)[0]
    if len(os.path.normpath(target).split(os.sep)) > 1 and os.path.isdir(os.path.join(root, first)):
        return first
    return None


def folder_graph(root):
    """{folder: {included folder: [(file, line number, line)]}} between
    different folders, and the set of all folders holding product files."""
    edges = defaultdict(lambda: defaultdict(list))
    folders = set()
    for rel in product_files(root):
        source = top_folder(rel)
        if source is None:
            continue
        folders.add(source)
        with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                target = included_folder(root, rel, m.group(1))
                if target is not None and target != source:
                    edges[source][target].append((rel, number, line.strip()))
    return edges, folders


def strongly_connected(nodes, edges):
    """Tarjan's algorithm; components in a stable order."""
    index, low, on_stack, stack, result = {}, {}, set(), [], []
    counter = [0]

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on_stack.add(v)
        for w in sorted(edges.get(v, {})):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            component = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                component.append(w)
                if w == v:
                    break
            result.append(sorted(component))

    for v in sorted(nodes):
        if v not in index:
            visit(v)
    return result


def layers(nodes, edges):
    """Folders by height: a folder stands one layer above the highest folder it
    includes (only meaningful without a cycle)."""
    height = {}

    def h(v):
        if v not in height:
            height[v] = 1 + max((h(w) for w in edges.get(v, {})), default=-1)
        return height[v]

    by_height = defaultdict(list)
    for v in nodes:
        by_height[h(v)].append(v)
    return [sorted(by_height[k]) for k in sorted(by_height)]


def main(argv):
    here = os.path.dirname(os.path.abspath(__file__))
    root = argv[1] if len(argv) > 1 else os.path.join(here, "..", "framework")
    root = os.path.abspath(root)
    if not os.path.isdir(root):
        print(f"folder_cycles: {root} is not a folder", file=sys.stderr)
        return 2
    edges, folders = folder_graph(root)
    nodes = folders | {t for s in edges for t in edges[s]}
    cycles = [c for c in strongly_connected(nodes, edges) if len(c) > 1]
    if not cycles:
        print(f"No folder cycle among the product files of {root}.")
        print("Layers, lowest first (each folder includes only folders of lower layers):")
        for number, layer in enumerate(layers(nodes, edges)):
            print(f"  {number}: {' '.join(layer)}")
        return 0
    print(f"{len(cycles)} folder cycle(s) among the product files of {root}:")
    for component in cycles:
        members = set(component)
        print(f"\ncycle: {', '.join(component)}")
        # Fewest lines first: those edges are usually the ones to take out.
        inner = [(s, t) for s in component for t in edges[s] if t in members]
        for source, target in sorted(inner, key=lambda e: (len(edges[e[0]][e[1]]), e)):
            lines = edges[source][target]
            print(f"  {source} -> {target} ({len(lines)} line{'s' if len(lines) > 1 else ''})")
            for rel, number, line in lines:
                print(f"    {rel}:{number}: {line}")
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
