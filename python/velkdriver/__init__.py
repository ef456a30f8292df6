"""velkdriver: host-side toolchain of the VELKC real-time sequencer.

Sub-packages:

* ``velkdriver.orvane`` -- the IR path: instruction objects, checkers, the
  pass driver, translators and the timing simulator.
* ``velkdriver.compiler`` -- the program assembler, the device commands with
  their command assembler, and the wave programming interface.
"""

__version__ = "0.1.0"
