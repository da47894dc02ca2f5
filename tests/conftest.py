"""Settings shared by the whole test suite."""

import signal

# A shell that starts a command in the background without job control makes
# it ignore SIGINT, and Python then keeps SIGINT ignored: Ctrl-C would never
# become KeyboardInterrupt, in this process or in the ones it starts.  The
# interrupt tests need the interpreter's usual handler, whatever started us.
if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)
