#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""The link check finds what a reader would find broken, and only that: run on small trees whose
every link is known."""
import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_links  # noqa: E402


def tree(test, files):
    root = tempfile.mkdtemp(prefix='zet-links-')
    test.addCleanup(shutil.rmtree, root)
    os.mkdir(os.path.join(root, 'docs'))
    for name, text in files.items():
        with open(os.path.join(root, name), 'w', encoding='utf-8') as f:
            f.write(text)
    return root


class anchors(unittest.TestCase):
    def test_headings_give_the_anchors_of_the_usual_hosts(self):
        for heading, expected in [
            ('Behaviour in builds', 'behaviour-in-builds'),
            ('--keysig, --keysig3', '--keysig---keysig3'),
            ('The device-data key (ZET_DEVICE_KEY)', 'the-device-data-key-zet_device_key'),
            ('The JSON object of `--info --json`', 'the-json-object-of---info---json'),
            ('What scripts read: `--info --json` and the lines of `--sigchk --input`',
             'what-scripts-read---info---json-and-the-lines-of---sigchk---input'),
            ('A [linked](x.md) heading', 'a-linked-heading'),
        ]:
            with self.subTest(heading=heading):
                self.assertEqual(check_links.anchor(heading), expected)


class links(unittest.TestCase):
    def test_good_links_pass(self):
        root = tree(self, {
            'README.md': '# Top\n\n## Intro\n\n## Intro\n\nSee [intro](#intro), [again](#intro-1), '
                         '[a\nlong title](docs/a.md#the-part), [`code` text](docs/a.md), '
                         '[dir](docs/) and [web](https://example.org/x#y).\n',
            'docs/a.md': '# A\n\n```sh\n# not a heading\n```\n\n## The part\n\n[up](../README.md#top)\n',
        })
        self.assertEqual(check_links.check(root), [])

    def test_each_kind_of_broken_link_is_named_with_its_line(self):
        root = tree(self, {
            'README.md': '# Top\n\n[gone](docs/gone.md)\n[moved](#behaviour-in-builds)\n'
                         '[wrong anchor](docs/a.md#nowhere)\n',
            'docs/a.md': '# A\n\n```\n## In a block\n```\n\n[block heading](#in-a-block)\n'
                         '[second of one](#a-1)\n',
            'docs/orphan.md': '# Linked from docs/ only\n\n[a](a.md)\n',
        })
        self.assertEqual(sorted(check_links.check(root)), sorted([
            'README.md:3: docs/gone.md: no such file',
            'README.md:4: #behaviour-in-builds: no heading makes the anchor #behaviour-in-builds',
            'README.md:5: docs/a.md#nowhere: no heading makes the anchor #nowhere',
            'docs/orphan.md: README.md has no link to it',
            'docs/a.md:7: #in-a-block: no heading makes the anchor #in-a-block',
            'docs/a.md:8: #a-1: no heading makes the anchor #a-1',
        ]))

    def test_links_in_code_are_not_links(self):
        root = tree(self, {
            'README.md': '# Top\n\n`[x](missing.md)`\n\n```md\n[y](missing.md)\n```\n',
        })
        self.assertEqual(check_links.check(root), [])


if __name__ == '__main__':
    unittest.main()
