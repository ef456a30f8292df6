"""Stand-in for the host compiler kernel.

The real kernel belongs to the host application, not to velkdriver.  This
minimal version offers exactly the members the IR path reads, so the package
can be used and tested on its own.
"""


class Kernel:
    """A compile request: the IR list and the settings for compiling it.

    Kernel(instruction_list=None, pass_params=None, compile_params=None)
    copies each into a list, a dict and a dict.  The IRs of the list are
    built with kernel=<this kernel> and read compile_params through it.
    ir_pass(kernel) (velkdriver.orvane._trevin) compiles the request; the
    translator fills instr_target_map (IR tag -> program address), and
    with_error receives the checkers' error records of each pass (kept in
    errors).

    pass_params, the stages of a pass, read by the pass driver in this
    order; each class is called with no arguments:

      "rules"       optional, default []: rule classes (the host's);
                    order_ins(ir_list, **compile_params, kernel=kernel)
                    returns the list passed on.
      "checkers"    required: checker classes (velkdriver.orvane._checkers);
                    check_ir(ir_list) returns (ir_list, error records).
      "optimizers"  required: optimizer classes
                    (velkdriver.orvane._optimizations); optimize_ir(ir_list)
                    returns the list passed on.
      "translate"   required: one translator class (NormalTranslator or
                    PlayDDRTranslator of velkdriver.orvane._translate);
                    ir_pass returns what translate_ir(ir_list,
                    **compile_params, kernel=kernel) returns.

    A missing required key raises KeyError when the pass reaches it.

    compile_params, the settings: none is required.  Each reader looks its
    key up as compile_params.get(key, default) whenever it computes (the
    translators take the keys as keywords), so a default belongs to its
    reader, and some keys default differently at different readers.  Each
    entry gives key = default (unit), then its readers and what they compute
    with it:

      "base_clock" = 4e-9 (seconds per base-clock cycle)
          IRPlayImm (text, wait_time); IRPlayContinue (text, wait_time);
          IRCapture (text, wait_time); IRDelay (text, wait_time);
          IRWait (wait_time); NormalTranslator (envelope layout)
      "base_clock" = 3.2e-8 (seconds per base-clock cycle)
          IRPlayDDRImm (text, wait_time); IRTriggerConfigure (text)
      "da_srate" = 8e9 (DA samples per second)
          IRPlayImm (text, wait_time); IRPlayContinue (text, wait_time);
          IRPlayDDRImm (wait_time); NormalTranslator (envelope layout)
      "da_srate" = 4e9 (DA samples per second)
          IRPlayDDRImm (text)
      "ad_srate" = 4e9 (AD samples per second)
          IRCapture (duration)
      "target_chnl_type" = "da" (channel type name)
          IRWait (duration); IRWaitPoints (wait_time)
      "<target_chnl_type>_srate" = 8e9 (samples per second)
          IRWait (duration); IRWaitPoints (wait_time)
      "ddr_play_bwidth" = 2 (bytes per DDR sample)
          NormalTranslator (DDR sample width);
          PlayDDRTranslator (DDR sample width)

    "<target_chnl_type>_srate" is the key made of the value of
    "target_chnl_type" and "_srate": "da_srate" by default, read there with
    the default 8e9.  IRPlaycImm plays 32 samples per cycle whatever the
    settings, and IRWaitPoints counts its cycles at 4 ns.
    """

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
