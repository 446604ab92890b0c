"""The builds a leg runs: the product, or a control built from the same
sources with one known fault, which the checks must find."""

import dataclasses
from dataclasses import dataclass


@dataclass(frozen=True)
class Variant:
    """A build of the program. The product has no fault; a control is built
    from the same sources with one fault, which the checks must find: fault
    is a regular expression that one of the reported problems must match."""

    name: str
    target: str | None = None  # CMake target; None: the product
    preset: str = "win32"
    fault: str | None = None

    @property
    def is_control(self):
        return self.fault is not None

    def faulty(self, fault):
        """This build as a control that must show fault (a regular
        expression) in the leg at hand."""
        return dataclasses.replace(self, fault=fault)

    def __str__(self):
        return self.name


def product(preset="win32"):
    return Variant(f"product-{preset}" if preset != "win32" else "product", None, preset)
