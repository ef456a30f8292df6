"""Stand-in for the host compiler kernel.

The real kernel belongs to the host application, not to velkdriver.  This
minimal version offers exactly the members the IR path reads, so the package
can be used and tested on its own.
"""


class Kernel:
    """A compile request: the IR list and the settings for compiling it."""

    def __init__(self, instruction_list=None, pass_params=None, compile_params=None):
        self.instruction_list = list(instruction_list or [])
        self.pass_params = dict(pass_params or {})
        self.compile_params = dict(compile_params or {})
        # IR tag -> word address; filled by the translator, never cleared.
        self.instr_target_map = {}
        # Every list of error records handed over by the pass driver.
        self.errors = []

    def with_error(self, errors):
        """Receive the checkers' error records of one pass."""
        self.errors.append(errors)
