"""Lists the ctest entries of the whole-node tests, one unittest name a line, for CMake to register.

A test class whose methods share a fixture (setUpClass) stays one entry, its methods run in turn against the
same nodes as they were written to; every other test method is an entry of its own, so that ctest can run the
methods of one file side by side. Most of these tests wait on timers rather than compute.
    python3 entries.py tests/system/test_*.py
"""
import os
import sys
import unittest
from pathlib import Path


def entries(module_name):
    """The unittest names of one test module's entries, in the order of the module's classes and methods."""
    module = __import__(module_name)
    names = []
    for case in unittest.defaultTestLoader.loadTestsFromModule(module):
        tests = list(_flatten(case))
        if not tests:
            continue
        cls = type(tests[0])
        # a class imported from another module is that module's entry
        if cls.__module__ != module_name:
            continue
        shared = cls.setUpClass.__func__ is not unittest.TestCase.setUpClass.__func__ or hasattr(
            module, "setUpModule")
        if shared:
            names.append(f"{module_name}.{cls.__qualname__}")
        else:
            names.extend(test.id() for test in tests)
    return names


def _flatten(suite):
    for item in suite:
        if isinstance(item, unittest.TestSuite):
            yield from _flatten(item)
        else:
            yield item


def main(paths):
    # importing the tests must not touch this machine's namespaces (the harness sweeps stale ones at import)
    os.environ["TESSALY_LISTING_TESTS"] = "1"
    sys.path.insert(0, str(Path(__file__).resolve().parent))
    listed = []
    for path in paths:
        module_names = entries(Path(path).stem)
        if not module_names:
            sys.exit(f"entries.py: {path} has no tests")
        listed.extend(module_names)
    print("\n".join(listed))


if __name__ == "__main__":
    main(sys.argv[1:])
