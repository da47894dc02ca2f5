"""``python -m tessul``: the same as the ``tessul`` command."""

import sys

try:
    from .cli import main
except KeyboardInterrupt:  # Ctrl-C while the command is still loading
    print("tessul: interrupted", file=sys.stderr)
    sys.exit(130)

sys.exit(main())
