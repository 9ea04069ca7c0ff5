"""Walks a sample index through the sync client's operations and prints each result."""
import json
import sys
import tempfile
from pathlib import Path

import nimbrook
from support import veskan_writer


def show(title, value):
    print(f"== {title}")
    print(json.dumps(value, indent=2))


def main():
    work = Path(tempfile.mkdtemp(prefix="nimbrook-demo-"))
    local = work / "local"
    veskan_writer.make_sample(local, "main", docs=50, commits=3, seed=7)
    show("keys", nimbrook.keys(str(local)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
