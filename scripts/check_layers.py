#!/usr/bin/env python3
"""Checks the engine's layering from the #include lines alone.

- The folders of engine/src, with the public interface engine/include/zarnith as one more folder,
  include each other without cycles.
- A public header includes only public headers.
- The tool (tools/) and the Python module (binding/) include only public headers ("zarnith/...")
  and their own headers beside them.

Prints every violation and exits 1 if there is any."""
import re
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
ENGINE = ROOT / "engine"
PUBLIC_PREFIX = "zarnith/"
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def includes(path):
    return INCLUDE.findall(path.read_text())


def sources(folder):
    return sorted(p for p in folder.rglob("*") if p.suffix in (".hpp", ".cpp"))


def folder_of_include(name):
    """The engine folder an include names: the public interface, or the folder under engine/src."""
    if name.startswith(PUBLIC_PREFIX):
        return "include/zarnith"
    return "src/" + name.rsplit("/", 1)[0] if "/" in name else "src"


def folder_graph(problems):
    graph = {}
    for path in sources(ENGINE / "src") + sources(ENGINE / "include"):
        folder = str(path.parent.relative_to(ENGINE))
        for name in includes(path):
            target = folder_of_include(name)
            if not (ENGINE / target).is_dir() or not (ENGINE / ("include" if name.startswith(PUBLIC_PREFIX) else "src") / name).is_file():
                problems.append(f"{path.relative_to(ROOT)}: includes \"{name}\", which is not an engine header")
                continue
            if target != folder:
                graph.setdefault(folder, {}).setdefault(target, f"{path.relative_to(ROOT)} includes \"{name}\"")
    return graph


def find_cycles(graph, problems):
    state = {}  # folder -> "active" while on the stack, "done" after
    stack = []

    def visit(folder):
        state[folder] = "active"
        stack.append(folder)
        for target, why in sorted(graph.get(folder, {}).items()):
            if state.get(target) == "active":
                cycle = stack[stack.index(target):] + [target]
                steps = [graph[a][b] for a, b in zip(cycle, cycle[1:])]
                problems.append("include cycle between engine folders " + " -> ".join(cycle) + ": " + "; ".join(steps))
            elif target not in state:
                visit(target)
        stack.pop()
        state[folder] = "done"

    for folder in sorted(graph):
        if folder not in state:
            visit(folder)


def check_public_only(paths, problems, allow_local):
    for path in paths:
        for name in includes(path):
            if name.startswith(PUBLIC_PREFIX) and (ENGINE / "include" / name).is_file():
                continue
            if allow_local and (path.parent / name).is_file():
                continue
            problems.append(f"{path.relative_to(ROOT)}: includes \"{name}\", which is not in the engine's public interface")


def main():
    problems = []
    find_cycles(folder_graph(problems), problems)
    check_public_only(sources(ENGINE / "include"), problems, allow_local=False)
    check_public_only(sources(ROOT / "tools") + sources(ROOT / "binding"), problems, allow_local=True)
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
