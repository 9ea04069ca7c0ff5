"""`python3 -m nimbrook`: the same command as the installed `nimbrook` script."""
import sys

from nimbrook.cli import main

if __name__ == "__main__":
    sys.exit(main())
