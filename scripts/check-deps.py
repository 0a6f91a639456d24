#!/usr/bin/env python3
"""Fails when a library's sources include the headers of a library its CMake file does not
link directly (DEPS of quillmere_library, or target_link_libraries of the same target)."""
import os
import re
import sys

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
include = re.compile(r'\s*#\s*include\s*[<"]quillmere/([a-z_]+)/')


def declared(cmake, target):
    text = open(cmake).read()
    deps = set()
    for m in re.finditer(r'quillmere_library\(\s*' + re.escape(target) + r'\b(.*?)\)', text, re.S):
        deps |= set(re.findall(r'quillmere-[a-z]+', m.group(1)))
    for m in re.finditer(r'target_link_libraries\(\s*' + re.escape(target) + r'\s(.*?)\)', text,
                         re.S):
        deps |= set(re.findall(r'quillmere-[a-z]+', m.group(1)))
    return deps


def check(folder, target, own):
    deps = declared(os.path.join(folder, 'CMakeLists.txt'), target)
    faults = []
    for sub in ('src', 'include'):
        for path, _, files in os.walk(os.path.join(folder, sub)):
            for name in sorted(files):
                file = os.path.join(path, name)
                with open(file, errors='replace') as lines:
                    for number, line in enumerate(lines, 1):
                        m = include.match(line)
                        if not m or m.group(1) == own or 'quillmere-' + m.group(1) in deps:
                            continue
                        faults.append(f'{os.path.relpath(file, root)}:{number}: {target} includes '
                                      f'quillmere-{m.group(1)} without linking it')
    return faults


faults = []
components = os.path.join(root, 'components')
for name in sorted(os.listdir(components)):
    if os.path.exists(os.path.join(components, name, 'CMakeLists.txt')):
        faults += check(os.path.join(components, name), name, name.removeprefix('quillmere-'))
faults += check(os.path.join(root, 'apps', 'migration'), 'quillmere-app', 'app')
for fault in faults:
    print(fault)
sys.exit(1 if faults else 0)
