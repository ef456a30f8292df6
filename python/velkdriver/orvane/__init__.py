"""The IR path of velkdriver."""
