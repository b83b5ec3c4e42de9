# The public names live in the compiled core, the private submodule orvanel._orvanel, and are
# re-exported here; the pure-Python parts of orvanel live beside this file.

# Empty, as the compiled module's own docstring always was.
__doc__ = ""

try:
    from ._orvanel import Orvanel, Tac, auto_build_params
except ModuleNotFoundError as error:
    if error.name != __name__ + "._orvanel":
        raise
    # Typically the source tree's orvanel/ folder shadowing the installed package.
    raise ImportError(
        f"orvanel's compiled module is missing from {__path__[0]}: install orvanel with "
        "`python3 -m pip install .` and import it from outside the source tree"
    ) from error

from .collection import Collection, Hits

__all__ = ["Collection", "Hits", "Orvanel", "Tac", "auto_build_params"]
