"""Stand-in for the host's ordering rules: only the base the pass driver names."""


class BaseRule:
    """An ordering rule: returns the IR list to pass on."""

    def order_ins(self, ir_list, **kwargs):
        return ir_list
