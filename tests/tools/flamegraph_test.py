#!/usr/bin/python3
"""tools/profile/flamegraph: each box as wide as its stack's share, callers
below callees, one box per frame of each path; bad input refused with one
line and no picture.

usage: flamegraph_test.py TOOL"""

import os
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

TOOL = sys.argv[1]
NS = "{http://www.w3.org/2000/svg}"


def boxes(svg_path):
    out = {}
    for g in ET.parse(svg_path).getroot().iter(NS + "g"):
        title, rect = g.find(NS + "title").text, g.find(NS + "rect")
        name = title.split(" (")[0]
        out.setdefault(name, []).append((title, float(rect.get("x")), float(rect.get("y")), float(rect.get("width"))))
    return out


def main():
    with tempfile.TemporaryDirectory() as tmp:
        stacks = os.path.join(tmp, "p.folded")
        # main 600 of 1000 on its own; b under a and under main; a;b twice
        # (the same stack on two lines adds up).
        with open(stacks, "w") as f:
            f.write("main 600\nmain;a 100\nmain;a;b 150\nmain;b 50\nmain;a;b 100\n")
        svg = os.path.join(tmp, "p.svg")
        subprocess.run([TOOL, "--width", "1020", stacks, svg], check=True)
        b = boxes(svg)
        (title, x, y, w), = b["all"]
        assert "1,000 cycles" in title and abs(w - 1000) < 0.01, b["all"]
        (title, ax, ay, aw), = b["a"]
        assert "350 cycles, 35.00%" in title and abs(aw - 350) < 0.01, b["a"]
        assert len(b["b"]) == 2, b["b"]
        under_a = [box for box in b["b"] if box[2] < ay]
        assert len(under_a) == 1 and abs(under_a[0][3] - 250) < 0.01, b["b"]  # 150 + 100, above a
        (title, mx, my, mw), = b["main"]
        assert my > ay > under_a[0][2], "callers below their callees"

        # A line that is no stack: one line naming it, exit 2, no picture.
        bad = os.path.join(tmp, "bad.folded")
        with open(bad, "w") as f:
            f.write("a;b 10\nno count here\n")
        out = os.path.join(tmp, "bad.svg")
        r = subprocess.run([TOOL, bad, out], capture_output=True, text=True)
        assert r.returncode == 2 and r.stderr.count("\n") == 1 and "line 2" in r.stderr, r
        assert not os.path.exists(out) and not os.path.exists(out + ".tmp")
    print("passed: flamegraph")


if __name__ == "__main__":
    main()
