"""``python -m tessul``: the same as the ``tessul`` command."""

import sys

from .cli import main

sys.exit(main())
