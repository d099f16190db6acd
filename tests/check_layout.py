#!/usr/bin/env python3
"""Fails when a file in src/<folder> includes a header of a folder that is not below it, or when a
header that must stay free of Asio reaches it through its includes.

usage: check_layout.py SRC_DIR

The folders in dependency order: a folder may include the folders of lower levels; inside an
"ordered" level also the folders to its left, inside a "peers" level none of the others.
"""
import os
import re
import sys

LEVELS = [
    ('ordered', ['base']),
    ('ordered', ['platform', 'runtime', 'json']),
    ('ordered', ['theme', 'source', 'motion', 'composer', 'encode', 'text']),
    ('ordered', ['media', 'overlay']),
    ('peers', ['studio', 'console']),
    ('peers', ['updater', 'mcp', 'ui']),
    ('ordered', ['main']),
]

# Narrower rules for single folders: folder -> {included folder: allowed headers}.
ONLY = {"motion": {"source": {"source/click.hpp", "source/frame_geometry.hpp"}}}
# Pairs the level table would allow but the design keeps apart: the compositor takes gradient
# colours, not the theme catalogue.
NEVER = {"composer": {"theme"}}
# Headers that must stay free of Asio, also through the project headers they include: Asio costs
# every file that reaches it seconds of compiling. Every header of these folders but the ones
# named beside them (whose types hold coroutines or async locks), and a few single headers above
# them that many files include.
NO_ASIO_FOLDERS = {
    "base": set(), "platform": set(), "json": set(), "theme": set(), "motion": set(),
    "composer": set(), "encode": set(), "text": set(), "media": set(), "overlay": set(),
    "source": {"source/recorder.hpp"},
}
NO_ASIO = {"studio/video_render.hpp", "studio/record.hpp", "studio/render.hpp", "main/cli.hpp"}


def asio_path(src, header, memo, stack=()):
    """The chain of project headers from `header` to one that includes Asio, or None."""
    if header in memo:
        return memo[header]
    memo[header] = None  # an include cycle does not reach Asio through itself
    path = os.path.join(src, header)
    if not os.path.isfile(path):
        return None
    with open(path, encoding="utf-8") as f:
        text = re.sub(r"/\*.*?\*/", "", f.read(), flags=re.S)
    for m in re.finditer(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', text, flags=re.M):
        if m.group(1) == "<":
            if m.group(2).startswith("asio"):
                memo[header] = [header, "<%s>" % m.group(2)]
                return memo[header]
        else:
            inc = m.group(2) if "/" in m.group(2) else os.path.dirname(header) + "/" + m.group(2)
            below = asio_path(src, inc, memo)
            if below:
                memo[header] = [header] + below
                return memo[header]
    return None


def asio_problems(src, headers):
    memo, problems = {}, []
    for rel in sorted(headers):
        chain = asio_path(src, rel, memo)
        if chain:
            problems.append("src/%s: reaches Asio (%s), but must stay free of it" % (rel, " -> ".join(chain)))
    return problems


def main():
    src = sys.argv[1]
    allowed, below = {}, []
    for kind, folders in LEVELS:
        for i, f in enumerate(folders):
            allowed[f] = set(below) | (set(folders[:i]) if kind == "ordered" else set())
            allowed[f] -= NEVER.get(f, set())
        below += folders
    problems = []
    # OS-specific implementations of interfaces from higher folders live in subfolders of
    # platform, each a library of its own with its own place in the order.
    backends = ["platform/x11", "platform/windows"]
    for b in backends:
        allowed[b] = set(allowed["source"]) | {"source", "platform"}
    for f in allowed:
        if f not in backends + ["theme", "source", "motion", "composer", "encode", "text"] and "encode" in allowed[f]:
            allowed[f].update(backends)
    folders = sorted(f for f in os.listdir(src) if os.path.isdir(os.path.join(src, f)))
    folders += sorted("platform/" + f for f in os.listdir(os.path.join(src, "platform"))
                      if os.path.isdir(os.path.join(src, "platform", f)))
    for folder in folders:
        d = os.path.join(src, folder)
        if folder not in allowed:
            problems.append("src/%s: folder missing from the level table in %s" % (folder, __file__))
            continue
        for name in sorted(os.listdir(d)):
            if not re.search(r"\.(cpp|hpp|h)$", name):
                continue
            rel = folder + "/" + name
            with open(os.path.join(d, name), encoding="utf-8") as f:
                text = re.sub(r"/\*.*?\*/", "", f.read(), flags=re.S)
            for line_no, line in enumerate(text.split("\n"), 1):
                m = re.match(r'\s*#\s*include\s*([<"])([^>"]+)[>"]', line)
                if not m:
                    continue
                inc = m.group(2)
                if m.group(1) == "<":
                    continue
                target = inc.split("/")[0] if "/" in inc else folder
                if inc.startswith("platform/") and inc.count("/") >= 2:
                    target = "/".join(inc.split("/")[:2])
                if target == folder:
                    continue
                if target not in allowed:
                    problems.append("src/%s:%d: includes \"%s\" of unknown folder %s" % (rel, line_no, inc, target))
                elif target not in allowed[folder]:
                    problems.append("src/%s:%d: includes \"%s\", but %s may not depend on %s" %
                                    (rel, line_no, inc, folder, target))
                elif target in ONLY.get(folder, {}) and inc not in ONLY[folder][target]:
                    problems.append("src/%s:%d: includes \"%s\"; from %s, %s may only include %s" %
                                    (rel, line_no, inc, target, folder, ", ".join(sorted(ONLY[folder][target]))))
    asio_free = set(NO_ASIO)
    for folder, exempt in NO_ASIO_FOLDERS.items():
        for root, _, names in os.walk(os.path.join(src, folder)):
            for name in names:
                rel = os.path.relpath(os.path.join(root, name), src).replace(os.sep, "/")
                if re.search(r"\.(hpp|h)$", name) and rel not in exempt:
                    asio_free.add(rel)
    problems += asio_problems(src, asio_free)
    for p in problems:
        print(p)
    if problems:
        print("%d include(s) against the layout" % len(problems))
        return 1
    print("dependency direction holds for every folder")
    return 0


if __name__ == "__main__":
    sys.exit(main())
