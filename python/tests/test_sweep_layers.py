"""The sweep package in layers: the sweep file's model at the bottom, the
runners above it, the command line on top. A module imports only modules of
the layers below its own (read from its source, lazy imports inside
functions included), imports on its own without the package's __init__, and
the rest of varnel never imports the sweeps. The names users import from
varnel.sweep are there, and a point runner's environment finds the package.
"""
import ast
import json
import os
import subprocess
import sys
import tomllib
import unittest
from unittest import mock

PYTHON = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
VARNEL = os.path.join(PYTHON, "varnel")
SWEEP = os.path.join(VARNEL, "sweep")

# Lowest first: a module may import the modules of the layers before its own only.
LAYERS = (
    ("model",),
    ("provenance",),
    ("results",),
    ("launch",),
    ("point", "local", "slurm", "gnu_parallel"),
    ("cli",),
    ("__init__", "__main__"),
)
LAYER = {name: i for i, layer in enumerate(LAYERS) for name in layer}

# What users, the examples and the tests import from varnel.sweep.
PUBLIC = ("main", "load", "Sweep", "Point", "Settings", "settings", "parse_floods", "links", "topology_motes",
          "topology_file", "ranges", "inputs", "stale", "expectations", "todo", "check_collect",
          "child_environment", "point_command", "summary", "Results", "SweepError", "PARAMETERS", "COLLECT",
          "SLURM_KEYS", "DEFAULT_TIME", "DEFAULT_SEED", "MAX_POINTS")


def modules(folder):
    return sorted(f[:-3] for f in os.listdir(folder) if f.endswith(".py"))


def imported(path, package):
    """The dotted names of the modules that the file at `path`, a module of `package`, imports
    anywhere in it (a `from M import NAME` counts M and M.NAME, since NAME may be a module)."""
    with open(path) as f:
        tree = ast.parse(f.read(), path)
    names = set()
    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            names.update(alias.name for alias in node.names)
        elif isinstance(node, ast.ImportFrom):
            parts = package.split(".")
            base = parts[:len(parts) - node.level + 1] if node.level else []
            module = ".".join(base + ([node.module] if node.module else []))
            if node.module:
                names.add(module)
            names.update(f"{module}.{alias.name}" for alias in node.names)
    return names


def sweep_modules(names):
    """The modules of the sweep package among `names`: "__init__" for the package itself."""
    return {"__init__" if name == "varnel.sweep" else name.split(".")[2]
            for name in names if name == "varnel.sweep" or name.startswith("varnel.sweep.")}


class Layers(unittest.TestCase):
    def test_every_module_has_a_layer(self):
        self.assertEqual(sorted(LAYER), modules(SWEEP), "a module of varnel/sweep is missing from LAYERS")

    def test_no_module_imports_its_own_layer_or_one_above(self):
        for name in modules(SWEEP):
            with self.subTest(module=name):
                targets = sweep_modules(imported(os.path.join(SWEEP, f"{name}.py"), "varnel.sweep"))
                above = sorted(t for t in targets if t not in LAYER or LAYER[t] >= LAYER[name])
                self.assertEqual(above, [], f"varnel.sweep.{name} (layer {LAYER[name]}) imports {above}")

    def test_the_rest_of_varnel_never_imports_the_sweeps(self):
        for name in modules(VARNEL):
            with self.subTest(module=name):
                targets = sweep_modules(imported(os.path.join(VARNEL, f"{name}.py"), "varnel"))
                self.assertEqual(targets, set(), f"varnel.{name} imports the sweep package, which stands above it")

    def test_each_module_imports_alone_and_loads_only_lower_layers(self):
        # The package's __init__ is left out, so that a module must bring what it needs itself.
        probe = (
            "import importlib, json, sys, types\n"
            "import varnel\n"
            "package = types.ModuleType('varnel.sweep')\n"
            f"package.__path__ = [{SWEEP!r}]\n"
            "sys.modules['varnel.sweep'] = package\n"
            "importlib.import_module('varnel.sweep.' + sys.argv[1])\n"
            "print(json.dumps(sorted(m.split('.')[2] for m in sys.modules if m.startswith('varnel.sweep.'))))\n"
        )
        env = dict(os.environ, PYTHONPATH=PYTHON, PYTHONDONTWRITEBYTECODE="1")
        for name in modules(SWEEP):
            if name in ("__init__", "__main__"):
                continue
            with self.subTest(module=name):
                done = subprocess.run([sys.executable, "-c", probe, name], capture_output=True, text=True, env=env,
                                      cwd=PYTHON, timeout=60)
                self.assertEqual(done.returncode, 0, done.stderr)
                loaded = set(json.loads(done.stdout)) - {name}
                above = sorted(m for m in loaded if LAYER[m] >= LAYER[name])
                self.assertEqual(above, [], f"importing varnel.sweep.{name} loads {above}")


class Package(unittest.TestCase):
    def test_public_names_stay_importable(self):
        import varnel.sweep

        for name in PUBLIC:
            with self.subTest(name=name):
                self.assertTrue(hasattr(varnel.sweep, name), f"varnel.sweep.{name} is gone")
        self.assertEqual(sorted(varnel.sweep.__all__), sorted(PUBLIC))
        # Public names and the package's modules do not shadow one another.
        self.assertFalse(set(PUBLIC) & set(modules(SWEEP)))

    def test_an_installed_varnel_has_every_package(self):
        with open(os.path.join(PYTHON, "pyproject.toml"), "rb") as f:
            listed = tomllib.load(f)["tool"]["setuptools"]["packages"]
        found = ["varnel" if folder == VARNEL else "varnel." + os.path.relpath(folder, VARNEL).replace(os.sep, ".")
                 for folder, _, files in os.walk(VARNEL) if "__init__.py" in files]
        self.assertEqual(sorted(listed), sorted(found))

    def test_point_runners_find_the_package(self):
        from varnel.sweep import launch

        binaries = {"VARNEL_BINARY": sys.executable, "LUMETRA_BINARY": sys.executable}
        with mock.patch.dict(os.environ, binaries):
            os.environ.pop("PYTHONPATH", None)
            env = launch.child_environment()
        self.assertEqual(env["PYTHONPATH"], PYTHON)
        # From anywhere, with only that environment, the point command is there.
        done = subprocess.run([sys.executable, "-m", "varnel.sweep", "point", "--help"], env=env, cwd="/",
                              capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("--index", done.stdout)


if __name__ == "__main__":
    unittest.main()
