#!/usr/bin/env python3
"""Fails when an include under src/ climbs a floor or closes a loop.

The folders under src/ stand on floors (README, Architecture): a folder
includes only the folders below it, never one beside or above it. And
within a folder no two concepts include each other: a file's concept is
its stem (tools.h and tools.cc are one), and the concepts'
includes must form no loop (progress.h including tools.h while tools.cc
includes progress.h). Tests may include the shared fixtures of src/testing.

Usage: check-floors.py [SRC_DIR] (default: src beside this script); prints
each finding and exits 1 when there is one.
"""
import os
import re
import sys

# Each folder and the folders it may include, besides itself.
BELOW = {
    'base': set(),
    'relay': {'base'},
    'endpoint': {'base'},
    'filesfolder': {'base'},
    'app': {'base', 'relay', 'endpoint', 'filesfolder'},
    'filetools': {'base', 'relay', 'endpoint', 'filesfolder', 'app'},
    'serve': {'base', 'relay', 'endpoint', 'filesfolder', 'app', 'filetools'},
    'cli': {'base', 'relay', 'endpoint', 'filesfolder', 'app', 'filetools', 'serve'},
    # Test fixtures: whatever the tests under them use, never the commands.
    'testing': {'base', 'relay', 'endpoint', 'filesfolder', 'app', 'filetools', 'serve'},
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def folder_of(rel):
    """The floor a path under src/ stands on: its first folder."""
    return rel.split('/', 1)[0]


def concept_of(rel):
    """A file's concept: its folder and stem, without _test or the extension."""
    d, name = os.path.split(rel)
    stem = re.sub(r'(_test)?\.(h|cc)$', '', name)
    return os.path.join(d, stem)


def main():
    src = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'src')
    src = os.path.normpath(src)
    findings = []
    edges = {}
    for root, _, files in os.walk(src):
        for f in sorted(files):
            if not f.endswith(('.h', '.cc')):
                continue
            path = os.path.join(root, f)
            rel = os.path.relpath(path, src)
            mine = folder_of(rel)
            if mine not in BELOW:
                findings.append(f'{path}: the folder {mine}/ has no floor; add it to check-floors.py and the README')
                continue
            with open(path, encoding='utf-8', errors='replace') as fh:
                text = fh.read()
            for m in INCLUDE.finditer(text):
                inc = m.group(1)
                line = text.count('\n', 0, m.start()) + 1
                if not os.path.exists(os.path.join(src, inc)):
                    continue  # a header that is not ours (or relative to the file)
                theirs = folder_of(inc)
                # Tests may use the shared fixtures as well.
                fixture = theirs == 'testing' and f.endswith('_test.cc')
                if theirs != mine and theirs not in BELOW[mine] and not fixture:
                    findings.append(f'{path}:{line}: {mine}/ includes {inc}, a folder beside or above it')
                # Concepts of one folder (the folder's own files, not a subfolder's).
                if os.path.dirname(inc) == os.path.dirname(rel) and inc.endswith('.h') and not f.endswith('_test.cc'):
                    a, b = concept_of(rel), concept_of(inc)
                    if a != b:
                        edges.setdefault(a, set()).add(b)
    # A loop between concepts: a walk that comes back to where it started.
    state = {}
    def visit(node, trail):
        state[node] = 1
        for nxt in sorted(edges.get(node, ())):
            if state.get(nxt) == 1:
                loop = trail[trail.index(nxt):] + [nxt]
                findings.append('include loop: ' + ' -> '.join(loop))
            elif nxt not in state:
                visit(nxt, trail + [nxt])
        state[node] = 2
    for node in sorted(edges):
        if node not in state:
            visit(node, [node])
    for f in findings:
        print(f)
    return 1 if findings else 0


if __name__ == '__main__':
    sys.exit(main())
