import _tessul

import tessul


def test_module_attributes():
    assert _tessul.__version__ == "0.4.0"
    assert _tessul.MAX_MEDIA == 9
    assert _tessul.__doc__ == "Compiled core of the Tessul Python interface"
    assert tessul.__version__ == "0.4.0"
