#!/usr/bin/env python3
"""Checks the include graph of src/: a header and its own source count as one unit; no unit may
be part of an include cycle (two units including each other being the shortest), and a folder of
the WebRTC layer includes only the folders below it.

    python3 scripts/check_includes.py [src-dir]
"""
import os
import re
import sys

# Bottom to top: each layer may include its own folder and the ones before it.
WEBRTC_LAYERS = ["webrtc/wire", "webrtc/loop", "webrtc/ice", "webrtc/dtls", "webrtc/srtp", "webrtc/rtp", "webrtc"]
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def webrtc_layer(path):
    folder = os.path.dirname(path)
    return WEBRTC_LAYERS.index(folder) if folder in WEBRTC_LAYERS else None


def read_includes(root):
    """(including file, included file) pairs, both relative to root; only files under root."""
    pairs = []
    for folder, _, names in os.walk(root):
        for name in sorted(names):
            if not name.endswith((".h", ".cpp", ".c")):
                continue
            path = os.path.join(folder, name)
            with open(path, encoding="utf-8", errors="replace") as f:
                text = f.read()
            for target in INCLUDE.findall(text):
                if os.path.isfile(os.path.join(root, target)):
                    pairs.append((os.path.relpath(path, root), target))
    return pairs


def unit(path):
    return os.path.splitext(path)[0]


def cycles(graph):
    """Strongly connected components of more than one unit (Tarjan)."""
    index, low, on_stack, stack, found = {}, {}, set(), [], []

    def visit(node):
        index[node] = low[node] = len(index)
        stack.append(node)
        on_stack.add(node)
        for nxt in sorted(graph.get(node, ())):
            if nxt not in index:
                visit(nxt)
                low[node] = min(low[node], low[nxt])
            elif nxt in on_stack:
                low[node] = min(low[node], index[nxt])
        if low[node] == index[node]:
            component = []
            while True:
                member = stack.pop()
                on_stack.discard(member)
                component.append(member)
                if member == node:
                    break
            if len(component) > 1:
                found.append(sorted(component))

    sys.setrecursionlimit(10000)
    for node in sorted(graph):
        if node not in index:
            visit(node)
    return found


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "src")
    pairs = read_includes(root)
    problems = []
    graph = {}
    for source, target in pairs:
        if unit(source) != unit(target):
            graph.setdefault(unit(source), set()).add(unit(target))
        below, above = webrtc_layer(source), webrtc_layer(target)
        if below is not None and above is not None and above > below:
            problems.append(f"{source} includes {target}, a layer above it")
    for component in cycles(graph):
        problems.append("include cycle: " + " -> ".join(component))
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
