"""python -m varnel.sweep: the varnel-sweep command line (see varnel.sweep.cli)."""
import sys

from .cli import main

sys.exit(main())
