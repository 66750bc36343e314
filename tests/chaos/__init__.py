"""The fault harness: a real load on a real store while worker processes are
killed, frozen and thawed, then a check of every invariant over the whole
history. `python -m chaos.harness --help` (from tests/) runs it by hand."""
