"""The command path of velkdriver and the program assembler."""
