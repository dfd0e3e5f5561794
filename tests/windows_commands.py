#!/usr/bin/env python3
"""The Windows command blocks of the documents, held to named rules.

Windows 11 opens PowerShell as its administrator's console, where `sc` is
Set-Content and a quoted program path is a string, not a command. So:
  - no bare `sc ` anywhere: `sc.exe`;
  - every block of Windows commands says its console on the line that
    introduces it: "...PowerShell:", "...Command Prompt:" or "...either
    console:";
  - in a PowerShell block a quoted program path is run with `&`, a program
    of the current folder with `.\` (PowerShell runs none from there
    otherwise), and there is no %errorlevel%, %CD% or `start /wait`;
  - in a Command Prompt block there is no $LASTEXITCODE, $PWD or `& "`;
  - a block for either console holds neither console's own forms.
  windows_commands.py FILE...   (exit 1 with one line a fault)
"""
import re
import sys

WINDOWS = re.compile(r'\.exe\b|msiexec|[A-Z]:\\|%ProgramData%|\bnetsh\b|\bw32tm\b|Start-Process|\$LASTEXITCODE|'
                     r'%errorlevel%|\.cmd\b|Unblock-File|Get-Service|services\.msc|wf\.msc')
LABEL = re.compile(r'(PowerShell|Command Prompt|either console)[^:]*:\s*$', re.IGNORECASE)
BARE_SC = re.compile(r'(^|[\s(\'"`])sc (?!\.)')


def blocks(lines):
    """(first line number, introducing line, block lines) for each block:
    lines indented four spaces or more beyond the paragraph before them,
    after a blank line."""
    i, n = 0, len(lines)
    indent = lambda s: len(s) - len(s.lstrip(' '))
    while i < n:
        if lines[i].strip() and i > 0 and not lines[i - 1].strip():
            j = i - 2
            while j >= 0 and not lines[j].strip():
                j -= 1
            before = lines[j] if j >= 0 else ''
            # The introducing sentence may be wrapped: its last two lines.
            introduction = (lines[j - 1].strip() + ' ' + before.strip()) if j >= 1 and lines[j - 1].strip() else \
                before.strip()
            if before.strip() and indent(lines[i]) >= indent(before) + 2 and indent(lines[i]) >= 4 \
                    and not before.lstrip().startswith(('|', '-', '*')) or (before.rstrip().endswith(':')
                                                                             and indent(lines[i]) >= 4):
                k = i
                body = []
                while k < n and (lines[k].strip() == '' or indent(lines[k]) >= indent(lines[i])):
                    if lines[k].strip() == '' and (k + 1 >= n or indent(lines[k + 1]) < indent(lines[i])):
                        break
                    body.append(lines[k])
                    k += 1
                yield i + 1, introduction, body
                i = k
                continue
        i += 1


def check(path):
    faults = []
    with open(path, encoding='utf-8') as f:
        lines = f.read().split('\n')
    for number, line in enumerate(lines, 1):
        if BARE_SC.search(line):
            faults.append(f'{path}:{number}: a bare "sc ", which PowerShell takes for Set-Content: write sc.exe')
    for number, before, body in blocks(lines):
        text = '\n'.join(body)
        if not WINDOWS.search(text) or 'sudo ' in text:
            continue
        label = LABEL.search(before)
        if not label:
            faults.append(f'{path}:{number}: a block of Windows commands that does not say its console on the line '
                          f'before it ("...PowerShell:", "...Command Prompt:" or "...either console:")')
            continue
        console = label.group(1).lower()
        for line in body:
            s = line.strip()
            if console in ('powershell', 'either console') and re.match(r'"[^"]*\.exe"', s):
                faults.append(f'{path}:{number}: a quoted program path in a {console} block without "& " before it')
            if console in ('powershell', 'either console') and re.match(r'[\w-]+\.(exe|cmd)\b', s) and \
                    not re.match(r'(msiexec|netsh|w32tm|sc)\.exe\b', s):
                faults.append(f'{path}:{number}: a program of the current folder in a {console} block without '
                              f'".\\" before it: {s}')
            if console in ('powershell', 'either console') and re.search(r'%errorlevel%|%CD%|start /wait', s, re.I):
                faults.append(f'{path}:{number}: a Command Prompt form in a {console} block: {s}')
            if console in ('command prompt', 'either console') and re.search(r'\$LASTEXITCODE|\$PWD|^& "', s):
                faults.append(f'{path}:{number}: a PowerShell form in a {console} block: {s}')
    return faults


def main():
    faults = [fault for path in sys.argv[1:] for fault in check(path)]
    for fault in faults:
        print('FAIL: ' + fault)
    if faults:
        return 1
    print(f'PASS: the Windows command blocks of {len(sys.argv) - 1} documents keep to their consoles')
    return 0


if __name__ == '__main__':
    sys.exit(main())
