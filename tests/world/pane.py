#!/usr/bin/env python3
"""A terminal screen's QR code as an image, so a QR reader can check it.

    pane.py pbm SCREEN OUT.pbm [SCALE]

SCREEN is the text of a tmux pane (capture-pane -p). The code is drawn with
half blocks, two modules per cell row: "█" both dark, "▀" the upper one,
"▄" the lower one, a blank neither. The longest run of consecutive lines that
hold any of them is taken as the code; its columns are kept as the screen
has them. OUT is a plain PBM with a white border of four modules, every
module SCALE pixels wide (default 4). Exit status 1 when the screen shows no
code.
"""
import sys

UPPER, LOWER, FULL = "\u2580", "\u2584", "\u2588"
BLOCKS = (UPPER, LOWER, FULL)


def code_lines(text):
    best, run = [], []
    for line in text.split("\n"):
        if any(b in line for b in BLOCKS):
            run.append(line)
            if len(run) > len(best):
                best = list(run)
        else:
            run = []
    return best


def modules(lines):
    """The dark modules as rows of booleans, two per cell row."""
    cols = [i for line in lines for i, c in enumerate(line) if c in BLOCKS]
    left, right = min(cols), max(cols)
    rows = []
    for line in lines:
        cells = line[left:right + 1].ljust(right - left + 1)
        rows.append([c in (UPPER, FULL) for c in cells])
        rows.append([c in (LOWER, FULL) for c in cells])
    return rows


def pbm(rows, scale, border=4):
    w = len(rows[0]) + 2 * border
    h = len(rows) + 2 * border
    out = ["P1", f"{w * scale} {h * scale}"]
    for y in range(h):
        r = rows[y - border] if border <= y < h - border else [False] * len(rows[0])
        bits = [False] * border + r + [False] * border if border <= y < h - border else [False] * w
        line = " ".join("1" if b else "0" for b in bits for _ in range(scale))
        out.extend([line] * scale)
    return "\n".join(out) + "\n"


def main(argv):
    if len(argv) < 4 or argv[1] != "pbm":
        sys.stderr.write(__doc__)
        return 2
    scale = int(argv[4]) if len(argv) > 4 else 4
    with open(argv[2], encoding="utf-8") as f:
        lines = code_lines(f.read())
    if not lines:
        sys.stderr.write("pane: no QR code on the screen\n")
        return 1
    with open(argv[3], "w") as f:
        f.write(pbm(modules(lines), scale))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
