#!/usr/bin/env python3
"""Checks the layering of the source tree.

Every folder is a layer and may include only the folders listed for it below:
the simulation kernel at the bottom, the lab at the top, the driver on our
platform declarations alone. Tests may include anything; tools/ only itself.
Quoted includes are resolved from the repository root (the project's only
include directory) or, failing that, from the including file's folder.

Fails, naming the file, the line and the include, when
  - a file includes a folder its layer may not include (an upward include),
  - a quoted include names no file of the tree,
  - a source file lies outside every known folder,
  - files include each other in a circle.

usage: scripts/check_layers.py [ROOT]      (ROOT defaults to the repository)
       scripts/check_layers.py --rules     prints what each folder may include
"""
import os
import re
import sys

# Folder -> the folders its files may include, lowest layer first. A file
# belongs to the longest folder that holds it (platform/host/ before platform/).
ALLOWED = {
    "sim": ["sim"],
    "air": ["sim", "air"],
    "card": ["sim", "air", "card"],
    "platform": ["platform"],
    "platform/host": ["sim", "platform", "platform/host"],
    "driver": ["platform", "driver"],
    "lab": ["sim", "air", "card", "platform", "platform/host", "driver", "lab"],
    "tools": ["tools"],
    "tests": None,  # anything
    "bench": None,  # anything
    "fuzz": None,  # anything: the fuzz targets drive the whole world
}
SOURCE = re.compile(r"\.(h|hpp|c|cc|cpp)$")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
SKIP = {".git", "build"}


def layer_of(path):
    best = None
    for folder in ALLOWED:
        if path == folder or path.startswith(folder + "/"):
            if best is None or len(folder) > len(best):
                best = folder
    return best


def sources(root):
    for directory, subdirs, files in os.walk(root):
        rel_dir = os.path.relpath(directory, root)
        subdirs[:] = sorted(d for d in subdirs if not (rel_dir == "." and d in SKIP) and not d.startswith("."))
        for name in sorted(files):
            if SOURCE.search(name):
                yield os.path.normpath(os.path.join(rel_dir, name)).replace(os.sep, "/")


def resolve(root, including, target):
    for base in ("", os.path.dirname(including)):
        candidate = os.path.normpath(os.path.join(base, target)).replace(os.sep, "/")
        if os.path.isfile(os.path.join(root, candidate)):
            return candidate
    return None


def find_cycle(graph):
    """Returns one circle of includes as a list of files, or None."""
    state = {}  # file -> 1 while on the path, 2 when done
    for start in sorted(graph):
        if start in state:
            continue
        path = [start]
        iters = [iter(sorted(graph[start]))]
        state[start] = 1
        while iters:
            nxt = next(iters[-1], None)
            if nxt is None:
                state[path.pop()] = 2
                iters.pop()
                continue
            if state.get(nxt) == 1:
                return path[path.index(nxt):] + [nxt]
            if nxt not in state:
                state[nxt] = 1
                path.append(nxt)
                iters.append(iter(sorted(graph.get(nxt, ()))))
    return None


def print_rules():
    for folder, allowed in ALLOWED.items():
        text = "anything" if allowed is None else ", ".join(f + "/" for f in allowed)
        print(f"{folder + '/':15} may include {text}")


def main(argv):
    if len(argv) > 1 and argv[1] == "--rules":
        print_rules()
        return 0
    root = os.path.abspath(argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
    errors = []
    graph = {}
    files = includes = 0
    for path in sources(root):
        files += 1
        layer = layer_of(path)
        if layer is None:
            errors.append(f"{path}: lies outside every folder of the layering ({', '.join(f + '/' for f in ALLOWED)})")
            continue
        graph.setdefault(path, set())
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                includes += 1
                target = resolve(root, path, m.group(1))
                where = f'{path}:{number}: #include "{m.group(1)}"'
                if target is None:
                    errors.append(f"{where}: no such file in the tree")
                    continue
                graph[path].add(target)
                allowed = ALLOWED[layer]
                target_layer = layer_of(target)
                if allowed is not None and target_layer not in allowed:
                    errors.append(f"{where}: {layer}/ may include only {', '.join(a + '/' for a in allowed)}"
                                  f" - {target_layer or 'that folder'}/ is not below it")
    cycle = find_cycle(graph)
    if cycle:
        errors.append("include cycle: " + " -> ".join(cycle))
    for e in errors:
        print("check_layers: " + e, file=sys.stderr)
    if errors:
        print(f"check_layers: FAILED, {len(errors)} problem(s)", file=sys.stderr)
        return 1
    print(f"check_layers: {files} files, {includes} includes: every include points to its own folder "
          f"or one below it, no include cycle")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
