"""The package's shape: its modules import one another in one direction only."""
import ast
import importlib
import pathlib
import pkgutil

import tqutilities

PACKAGE = pathlib.Path(tqutilities.__file__).parent
MODULES = sorted(info.name for info in pkgutil.iter_modules([str(PACKAGE)]))


def _imports(module):
    """The package's modules that module imports anywhere in its source
    (inside functions too), "" standing for the package itself."""
    source = (PACKAGE / ("__init__.py" if module == "" else module + ".py")).read_text()
    found = set()
    for node in ast.walk(ast.parse(source)):
        if isinstance(node, ast.ImportFrom):
            if node.level == 0:
                parts = (node.module or "").split(".")
                if parts[0] != "tqutilities":
                    continue
                base = parts[1:]
            else:
                # Within the package every module sits at its top.
                assert node.level == 1, f"{module}: import beyond the package"
                base = node.module.split(".") if node.module else []
            if base:
                found.add(base[0])
            else:
                # from . import x: x is a module of the package, or a name of __init__.
                found.update(alias.name if alias.name in MODULES else "" for alias in node.names)
        elif isinstance(node, ast.Import):
            for alias in node.names:
                parts = alias.name.split(".")
                if parts[0] == "tqutilities":
                    found.add(parts[1] if len(parts) > 1 else "")
    found.discard(module)
    return found


def test_every_module_imports_on_its_own():
    for module in MODULES:
        importlib.import_module("tqutilities." + module)


def test_the_modules_import_one_another_without_a_circle():
    graph = {module: _imports(module) for module in [""] + MODULES}
    assert graph[""], "the package imports none of its modules"
    # Only __init__ imports __init__'s names; no module reaches back to it.
    assert not [module for module in MODULES if "" in graph[module]]
    done, path = set(), []

    def visit(module):
        assert module not in path, "import circle: " + " -> ".join(path[path.index(module):] + [module])
        if module in done:
            return
        path.append(module)
        for imported in sorted(graph[module]):
            visit(imported)
        path.pop()
        done.add(module)

    for module in graph:
        visit(module)


def test_the_platform_modules_build_on_the_base_module_alone():
    """_linux and _windows import the base module (and the finder of the
    library's companions), not the loader or each other."""
    for platform in ("_linux", "_windows"):
        imported = _imports(platform)
        assert "_api" in imported
        assert not imported & {"_library", "_linux", "_windows", ""}, (platform, imported)
