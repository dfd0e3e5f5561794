#!/usr/bin/env python3
"""The manual's contents and links, held to named rules:
  - every link to a section (`](#anchor)` in the manual, `manual.md#anchor`
    elsewhere) names a heading of the manual;
  - the contents list names every section and every task and reference
    under them (headings of levels 2 and 3), in their order, and nothing
    else.
  docs_links.py MANUAL [OTHER...]   (exit 1 with one line a fault)
"""
import re
import sys


def anchor(heading):
    """A heading's anchor as GitHub makes it: lower case, punctuation
    dropped but for '-' and '_', blanks as '-'."""
    text = re.sub(r'[^\w\- ]', '', heading.strip().lower())
    return text.replace(' ', '-')


def headings(lines):
    """(level, text, line number) of each heading outside code blocks."""
    found = []
    for number, line in enumerate(lines, 1):
        m = re.match(r'(#{1,6}) (.*)$', line)
        if m and not line.startswith('    '):
            found.append((len(m.group(1)), m.group(2), number))
    return found


def check(manual, others):
    faults = []
    with open(manual, encoding='utf-8') as f:
        lines = f.read().split('\n')
    heads = headings(lines)
    anchors = {anchor(text) for _, text, _ in heads}
    for number, line in enumerate(lines, 1):
        for target in re.findall(r'\]\(#([^)]+)\)', line):
            if target not in anchors:
                faults.append(f'{manual}:{number}: a link to #{target}, which no heading of the manual makes')
    for other in others:
        with open(other, encoding='utf-8') as f:
            for number, line in enumerate(f.read().split('\n'), 1):
                for target in re.findall(r'manual\.md#([^)\s]+)\)', line):
                    if target not in anchors:
                        faults.append(f'{other}:{number}: a link to the manual\'s #{target}, which no heading makes')
    # The contents: its list's links, in order, against the headings after it.
    try:
        start = next(n for level, text, n in heads if level == 2 and text == 'Contents')
    except StopIteration:
        return faults + [f'{manual}: no "## Contents"']
    listed = []
    for line in lines[start:]:
        if line.startswith('## '):
            break
        m = re.match(r'\s*- \[[^\]]*\]\(#([^)]+)\)', line)
        if m:
            listed.append(m.group(1))
    sections = [anchor(text) for level, text, n in heads if level in (2, 3) and n > start]
    for target in sections:
        if target not in listed:
            faults.append(f'{manual}: the contents do not list the section #{target}')
    for target in listed:
        if target not in sections:
            faults.append(f'{manual}: the contents list #{target}, which is no section after them')
    if not faults and listed != sections:
        faults.append(f'{manual}: the contents list the sections in another order than the manual')
    return faults


def main():
    faults = check(sys.argv[1], sys.argv[2:])
    for fault in faults:
        print('FAIL: ' + fault)
    if faults:
        return 1
    print('PASS: the manual\'s contents list its sections, and every link to one finds it')
    return 0


if __name__ == '__main__':
    sys.exit(main())
