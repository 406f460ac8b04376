"""`python -m lanternfolio` runs the command-line tool (see lanternfolio.cli)."""

from lanternfolio.cli import main

main(prog_name="lanternfolio")
