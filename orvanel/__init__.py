# The public names live in the compiled core, the private submodule orvanel._orvanel, and are
# re-exported here; the pure-Python parts of orvanel live beside this file.

# Empty, as the compiled module's own docstring always was.
__doc__ = ""

try:
    from ._orvanel import InternalError as InternalError  # importable, though not in __all__
    from ._orvanel import Orvanel, Tac, auto_build_params
except ModuleNotFoundError as error:
    if error.name != __name__ + "._orvanel":
        raise
    # Typically the source tree's orvanel/ folder shadowing the installed package.
    raise ImportError(
        f"orvanel's compiled module is missing from {__path__[0]}: install orvanel with "
        "`python3 -m pip install .` and import it from outside the source tree"
    ) from error

# Importable, though not in __all__ (whose names are fixed): the pure-Python collection layer.
from .collection import Collection as Collection
from .collection import Hits as Hits


def _version() -> str:
    """The version in the package metadata when that metadata describes this very copy of the
    package; else (a build tree, or another copy installed elsewhere) the version the compiled
    module was built with. Both come from pyproject.toml."""
    from importlib import metadata
    from pathlib import Path

    try:
        distribution = metadata.distribution(__name__)
        installed = Path(str(distribution.locate_file(f"{__name__}/__init__.py"))).resolve()
        if installed == Path(__file__).resolve():
            return distribution.version
    except (metadata.PackageNotFoundError, OSError, TypeError, ValueError):
        pass
    from ._orvanel import __version__ as built

    return str(built)


__version__: str = _version()
del _version

__all__ = ["Orvanel", "Tac", "auto_build_params"]
# Also importable from here, though not listed in __all__: InternalError, the exception (deriving
# from BaseException) for a broken internal invariant and for a call to an index from a thread it
# does not belong to.
