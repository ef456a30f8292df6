"""Stand-in for the host's error classes, used as the class of error records."""


class CaptureError(Exception):
    """A capture breaks an instrument rule."""


class TimingError(Exception):
    """An instruction does not fit its timing window."""


class PlayError(Exception):
    """A playback breaks an instrument rule."""
