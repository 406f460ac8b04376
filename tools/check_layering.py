#!/usr/bin/env python3
"""Checks the layering of the C++ tree against the table in docs/architecture.md.

Every folder under cpp/ (core/<area>, ingest, python) has a row naming the folders it may
include. The check fails, printing one line per fault, on an `#include "folder/..."` of a
folder the row does not name, on a `target_link_libraries` of an engine target (lf_<name>)
the row does not name, on Python.h outside cpp/python, on a folder without a row and on a
cycle in the table. Standard library only; run by `make test`.

usage: check_layering.py [--root DIR]
"""

import argparse
import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
ROW = re.compile(r"^\|\s*((?:core/)?[a-z0-9_]+)\s*\|([^|]*)\|\s*$")
LINK = re.compile(r"target_link_libraries\s*\(([^)]*)\)", re.S)
SOURCE_SUFFIXES = {".h", ".cc", ".cpp"}


def read_rules(doc):
    """The table rows of the document: folder -> the folders it may include."""
    rules = {}
    in_table = False
    for line in doc.read_text(encoding="utf-8").splitlines():
        line = line.strip()
        if re.match(r"^\|\s*folder\s*\|\s*may include\s*\|$", line):
            in_table = True
            continue
        if not in_table or set(line) <= set("|-: "):
            if rules and not line.startswith("|"):
                break
            continue
        match = ROW.match(line)
        if not match:
            break
        rules[match.group(1)] = {name.strip() for name in match.group(2).split(",") if name.strip()}
    return rules


def find_cycle(rules):
    """A list of folders forming a cycle in the table, or None."""
    state = {}

    def visit(folder, path):
        state[folder] = "open"
        for below in sorted(rules.get(folder, ())):
            if state.get(below) == "open":
                return path + [folder, below]
            if below not in state:
                cycle = visit(below, path + [folder])
                if cycle:
                    return cycle
        state[folder] = "done"
        return None

    for folder in sorted(rules):
        if folder not in state:
            cycle = visit(folder, [])
            if cycle:
                return cycle[cycle.index(cycle[-1]):]
    return None


def folder_of(path, cpp):
    """The layering folder of a file under cpp/: core/<area> or the top folder."""
    parts = path.relative_to(cpp).parts
    if parts[0] == "core" and len(parts) > 2:
        return f"core/{parts[1]}"
    return parts[0]


def check(root):
    root = pathlib.Path(root)
    cpp = root / "cpp"
    rules = read_rules(root / "docs" / "architecture.md")
    faults = []
    if not rules:
        return ["docs/architecture.md: no layering table found"]
    for folder, allowed in sorted(rules.items()):
        for name in sorted(allowed - set(rules)):
            faults.append(f"docs/architecture.md: {folder} names {name}, which has no row")
    cycle = find_cycle(rules)
    if cycle:
        faults.append("docs/architecture.md: the layering table has a cycle: " + " -> ".join(cycle))
    for path in sorted(p for p in cpp.rglob("*") if p.is_file()):
        folder = folder_of(path, cpp)
        shown = path.relative_to(root)
        if folder not in rules:
            if path.suffix in SOURCE_SUFFIXES:
                faults.append(f"{shown}: folder {folder} has no row in the layering table of docs/architecture.md")
            continue
        allowed = rules[folder] | {folder}
        if path.suffix in SOURCE_SUFFIXES:
            for number, line in enumerate(path.read_text(encoding="utf-8", errors="replace").splitlines(), 1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                target = match.group(2)
                if target == "Python.h":
                    if folder != "python":
                        faults.append(f"{shown}:{number}: only cpp/python may include Python.h")
                    continue
                if match.group(1) != '"' or "/" not in target:
                    continue
                included = folder_of(cpp / target, cpp)
                if included in rules and included not in allowed:
                    faults.append(f"{shown}:{number}: {folder} may not include {target} ({included} is not below it)")
        elif path.name == "CMakeLists.txt":
            targets = {f"lf_{name.split('/')[-1]}": name for name in rules}
            for match in LINK.finditer(path.read_text(encoding="utf-8")):
                words = match.group(1).split()
                for word in words[1:]:
                    if word in targets and targets[word] not in allowed:
                        faults.append(f"{shown}: {folder} may not link {word} ({targets[word]} is not below it)")
    return faults


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", default=pathlib.Path(__file__).resolve().parent.parent)
    args = parser.parse_args(argv)
    faults = check(args.root)
    for fault in faults:
        print(fault, file=sys.stderr)
    if faults:
        print(f"layering: {len(faults)} fault(s)", file=sys.stderr)
        return 1
    print("layering: every include and link goes downward")
    return 0


if __name__ == "__main__":
    sys.exit(main())
