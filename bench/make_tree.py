"""Makes a benchmark's source tree: 100 folders (each with SUB subfolders
when SUB > 0), FILES files spread evenly over the leaf folders; sizes: 60 %
up to 4 KiB, 35 % 4 to 16 KiB, 5 % 16 to 64 KiB (8.4 KiB on average), the
same for the same arguments.

    python3 make_tree.py ROOT FILES [SUB]
"""
import os
import random
import sys

root, total = sys.argv[1], int(sys.argv[2])
sub = int(sys.argv[3]) if len(sys.argv) > 3 else 0
rnd = random.Random(7)
leaves = [os.path.join(f"dir{a:03d}", f"sub{b}") for a in range(100) for b in range(sub)] if sub else [f"dir{a:03d}" for a in range(100)]
per = max(1, total // len(leaves))
block = os.urandom(1 << 16)
made = 0
for leaf in leaves:
    d = os.path.join(root, leaf)
    os.makedirs(d, exist_ok=True)
    for f in range(per):
        if made == total:
            break
        r = rnd.random()
        size = rnd.randint(1, 4096) if r < 0.6 else rnd.randint(4096, 16384) if r < 0.95 else rnd.randint(16384, 65536)
        start = rnd.randint(0, len(block) - size)
        with open(os.path.join(d, f"file{f:04d}.dat"), "wb") as out:
            out.write(block[start:start + size])
        made += 1
