"""The manual's link check on small trees: links to files, folders, images and
headings that exist pass; a missing file or heading is reported with its file,
line and link; code and other sites are not taken for links."""
import os
import tempfile
import unittest

import check_doc_links

TOPIC = """# A topic

## The packet-level radio: -r=packet

## Energy per mote: `lumetra energy`

### Tests

#### Tests

## Topologies from positions: tools/topo/varnel_topo.py

```
# not a heading
```
"""


def tree(readme, files=None):
    root = tempfile.mkdtemp()
    base = {"README.md": readme, "docs/topic.md": TOPIC, "docs/picture.png": "", "tools/x/y.py": ""}
    base.update(files or {})
    for path, text in base.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w", encoding="utf-8") as f:
            f.write(text)
    return root


class CheckDocLinksTest(unittest.TestCase):
    def test_links(self):
        cases = [
            ("a file", "[t](docs/topic.md)", []),
            ("a folder", "[t](tools/x)", []),
            ("a heading with punctuation", "[t](docs/topic.md#the-packet-level-radio--rpacket)", []),
            ("a heading with code", "[t](docs/topic.md#energy-per-mote-lumetra-energy)", []),
            ("a heading with a path", "[t](docs/topic.md#topologies-from-positions-toolstopovarnel_topopy)", []),
            ("a repeated heading", "[t](docs/topic.md#tests-1)", []),
            ("an anchor of this file", "## Here\n\n[t](#here)", []),
            ("an image", "![t](docs/picture.png)", []),
            ("another site", "[t](https://example.org/nothing)", []),
            ("a link in inline code", "`[t](missing.md)`", []),
            ("a link in a fenced block", "```\n[t](missing.md)\n```", []),
            ("a link in an indented block", "text\n\n    [t](missing.md)", []),
            ("a link in a list's continuation", "- item\n    [t](missing.md)",
             ["README.md:2: link missing.md: there is no missing.md"]),
            ("a missing file", "text\n[t](docs/missing.md)",
             ["README.md:2: link docs/missing.md: there is no docs/missing.md"]),
            ("a missing heading", "[t](docs/topic.md#tests-2)",
             ["README.md:1: link docs/topic.md#tests-2: no heading of docs/topic.md has the anchor #tests-2"]),
            ("a heading in code", "[t](docs/topic.md#not-a-heading)",
             ["README.md:1: link docs/topic.md#not-a-heading: no heading of docs/topic.md "
              "has the anchor #not-a-heading"]),
            ("an anchor into a picture", "[t](docs/picture.png#top)",
             ["README.md:1: link docs/picture.png#top: docs/picture.png is not a Markdown file, "
              "so it has no anchor #top"]),
        ]
        for name, readme, expected in cases:
            with self.subTest(name):
                problems, _ = check_doc_links.check(tree(readme))
                self.assertEqual(problems, expected)

    def test_links_from_docs_resolve_from_their_folder(self):
        root = tree("", {"docs/other.md": "[back](../README.md) [pic](picture.png) [t](topic.md#tests)\n"
                                          "[wrong](docs/picture.png)\n"})
        problems, checked = check_doc_links.check(root)
        self.assertEqual(problems, ["docs/other.md:2: link docs/picture.png: there is no docs/docs/picture.png"])
        self.assertEqual(checked, 4)

    def test_the_manual_is_every_markdown_file_of_its_places(self):
        root = tree("", {"CONTRIBUTING.md": "", "python/README.md": "", "docs/sub/deeper.md": "",
                         "other/notes.md": ""})
        self.assertEqual(check_doc_links.manual_files(root),
                         ["README.md", "CONTRIBUTING.md", "docs/topic.md", "python/README.md"])

    def test_status_and_summary(self):
        good = tree("[t](docs/topic.md)")
        bad = tree("[t](docs/none.md)")
        self.assertEqual(check_doc_links.main(["check_doc_links.py", good]), 0)
        self.assertEqual(check_doc_links.main(["check_doc_links.py", bad]), 1)


if __name__ == "__main__":
    unittest.main()
