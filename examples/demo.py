"""A short tour of what the driver offers today."""

from __future__ import annotations

import nivradb
from nivradb import driver


def main() -> None:
    print("nivradb driver module:", driver.__name__)
    print("classes published:", sum(isinstance(v, type) for v in vars(driver).values()))


if __name__ == "__main__":
    main()
