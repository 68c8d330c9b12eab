#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Every relative link of the manual resolves: README.md and docs/*.md, each link to a file that
exists and, when it names an anchor, to a heading of that file that makes the anchor; and README.md
links every file of docs/, so that each page is one click from the front door.

Anchors follow the rules of the usual Markdown hosts: the heading's text (code marks and link
syntax reduced to their text) in lower case, every character that is not a letter, digit, space,
'-' or '_' dropped, spaces made '-'; a second heading of the same anchor gets '-1', a third '-2'.

    check_links.py <source-dir>            check the manual of the tree
    check_links.py --anchor <heading>...   print the anchor of each heading (for tests)
"""
import os
import re
import sys

FENCE = re.compile(r'^\s*(```|~~~)')
HEADING = re.compile(r'^(#{1,6})\s+(.*?)\s*#*\s*$')
# [text](target) and ![alt](target); the text may hold code spans and run over lines.
LINK = re.compile(r'!?\[(?:[^\]\\]|\\.)*\]\(\s*<?([^)\s>]*)>?(?:\s+"[^"]*")?\s*\)')
CODE_SPAN = re.compile(r'(`+)(.+?)\1', re.S)


def anchor(heading):
    text = re.sub(r'!?\[([^\]]*)\]\([^)]*\)', r'\1', heading)  # a link in a heading: its text
    text = text.replace('`', '')
    text = re.sub(r'<[^>]+>', '', text)                           # inline HTML tags
    text = text.strip().lower()
    text = ''.join(c for c in text if c.isalnum() or c in ' -_')
    return text.replace(' ', '-')


def prose(text):
    """The text with fenced blocks blanked and every code span that looks like a link blanked (a
    link written as code is no link); blanking keeps every offset, so line numbers stay right."""
    out, fence = [], None
    for line in text.split('\n'):
        m = FENCE.match(line)
        if fence or m:
            if fence is None:
                fence = m.group(1)
            elif m and m.group(1) == fence:
                fence = None
            line = ' ' * len(line)
        out.append(line)
    joined = '\n'.join(out)
    return CODE_SPAN.sub(lambda m: re.sub(r'[^\n]', ' ', m.group(0)) if '](' in m.group(0) else m.group(0), joined)


def anchors_of(path):
    seen, found = {}, set()
    with open(path, encoding='utf-8') as f:
        text = f.read()
    fence = None
    for line in text.split('\n'):
        m = FENCE.match(line)
        if fence:
            if m and m.group(1) == fence:
                fence = None
            continue
        if m:
            fence = m.group(1)
            continue
        h = HEADING.match(line)
        if h:
            a = anchor(h.group(2))
            n = seen.get(a, 0)
            seen[a] = n + 1
            found.add(a if n == 0 else '%s-%d' % (a, n))
    return found


def links_of(text):
    """(line number, target) of every link in the prose of a Markdown text."""
    body = prose(text)
    for m in LINK.finditer(body):
        yield body.count('\n', 0, m.start()) + 1, m.group(1)


def check(root):
    docs = [os.path.join(root, 'README.md')]
    docs += sorted(os.path.join(root, 'docs', n) for n in os.listdir(os.path.join(root, 'docs'))
                   if n.endswith('.md'))
    cache, broken, from_readme = {}, [], set()
    for doc in docs:
        with open(doc, encoding='utf-8') as f:
            text = f.read()
        for line, target in links_of(text):
            if re.match(r'^[a-z][a-z0-9+.-]*:', target):
                continue  # an absolute URL: not ours to check
            where = '%s:%d: %s' % (os.path.relpath(doc, root), line, target)
            path, _, frag = target.partition('#')
            dest = os.path.normpath(os.path.join(os.path.dirname(doc), path)) if path else doc
            if not os.path.exists(dest):
                broken.append(where + ': no such file')
                continue
            if doc == docs[0]:
                from_readme.add(dest)
            if not frag:
                continue
            if not dest.endswith('.md'):
                broken.append(where + ': an anchor into a file that is no Markdown')
                continue
            if dest not in cache:
                cache[dest] = anchors_of(dest)
            if frag not in cache[dest]:
                broken.append(where + ': no heading makes the anchor #' + frag)
    # The README's map is the way in: a file of docs/ it does not link is a page nobody finds.
    for name in sorted(os.listdir(os.path.join(root, 'docs'))):
        path = os.path.normpath(os.path.join(root, 'docs', name))
        if os.path.isfile(path) and path not in from_readme:
            broken.append('docs/%s: README.md has no link to it' % name)
    return broken


def main(argv):
    if len(argv) >= 2 and argv[1] == '--anchor':
        for h in argv[2:]:
            print(anchor(h))
        return 0
    if len(argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    broken = check(argv[1])
    for b in broken:
        print(b)
    if broken:
        print('%d broken link(s) in the manual' % len(broken))
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
