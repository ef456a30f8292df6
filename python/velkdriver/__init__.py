"""velkdriver: host-side toolchain of the VELKC real-time sequencer.

Sub-packages:

* ``velkdriver.orvane`` -- the IR path: instruction objects, checkers, the
  pass driver, translators and the timing simulator.
* ``velkdriver.compiler`` -- the program assembler, the device commands with
  their command assembler, and the wave programming interface.
"""

__version__ = "0.1.0"

import os as _os

if _os.name == "nt" and hasattr(_os, "add_dll_directory"):
    # The modules load the package's core library from this directory.
    _core_dll_directory = _os.add_dll_directory(_os.path.dirname(_os.path.abspath(__file__)))
del _os
