"""Demo entry point: `python -m orvane.demo`.

Until the worker runtime lands this shows what the native module exports.
"""

from __future__ import annotations


def main() -> None:
    from orvane import _orvane

    print(f"orvane native module: {_orvane.__file__}")
    for name in getattr(_orvane, "__all__", []):
        print(f"  {name}: {type(getattr(_orvane, name)).__name__}")


if __name__ == "__main__":
    main()
