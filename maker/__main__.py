"""python3 -m maker COMMAND [options]; see --help."""

import sys

from .cli import main

if __name__ == "__main__":
    sys.exit(main())
