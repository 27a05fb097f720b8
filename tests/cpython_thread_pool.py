"""Runs CPython's own thread-pool tests, from the interpreter's installed test
package, with examples/executor.py's classes standing wherever those tests
make a thread pool or a future.

    python tests/cpython_thread_pool.py [-v]

Exits with 0 once every test has passed.  The tests are read as installed
and left unmodified: `concurrent.futures` hands out NativeExecutor as
ThreadPoolExecutor and the example's Future as Future before the test
package is imported, and the interpreters that the shutdown tests start get
the same substitution ahead of their code.
"""

import faulthandler
import importlib
import sys
import unittest
from pathlib import Path

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"
PACKAGE = "test.test_concurrent_futures"
MODULES = ("test_thread_pool", "test_shutdown", "test_wait", "test_as_completed",
           "test_init", "test_future")
# Each module's thread-pool tests, the one executor kind that is ours to run:
# the others (process and interpreter pools) make no thread pool.
OURS = ("ThreadPool", "FutureTests")
HANG_SECONDS = 600


def substitute():
    sys.path.insert(0, str(EXAMPLES))
    import concurrent.futures
    import concurrent.futures._base

    from executor import Future, NativeExecutor

    concurrent.futures.ThreadPoolExecutor = NativeExecutor
    concurrent.futures.Future = concurrent.futures._base.Future = Future
    # The shutdown tests' scripts import the executor by its class's name.
    concurrent.futures.NativeExecutor = NativeExecutor
    return NativeExecutor


def _substituting(run_python):
    """run_python (script_helper's assert_python_ok), with the substitution
    run first in the interpreter it starts.  That interpreter is isolated
    (-I): it gets this one's import path from the preamble."""
    preamble = (f"import sys; sys.path[:0] = {sys.path!r}; "
                f"import {Path(__file__).stem}; {Path(__file__).stem}.substitute()\n")

    def run(*args, **env):
        args = list(args)
        code = args.index("-c") + 1
        args[code] = preamble + args[code]
        return run_python(*args, **env)

    return run


def main():
    native = substitute()
    util = importlib.import_module(f"{PACKAGE}.util")
    if util.ThreadPoolMixin.executor_type is not native:
        raise SystemExit(f"{PACKAGE} was imported before the substitution")
    suite = unittest.TestSuite()
    loader = unittest.defaultTestLoader
    for name in MODULES:
        module = importlib.import_module(f"{PACKAGE}.{name}")
        if hasattr(module, "assert_python_ok"):
            module.assert_python_ok = _substituting(module.assert_python_ok)
        for attr, value in vars(module).items():
            if (isinstance(value, type) and issubclass(value, unittest.TestCase)
                    and value.__module__ == module.__name__ and attr.startswith(OURS)):
                suite.addTests(loader.loadTestsFromTestCase(value))
    # A hang prints every thread's stack and ends the run.
    faulthandler.dump_traceback_later(HANG_SECONDS, exit=True)
    verbosity = 2 if "-v" in sys.argv[1:] else 1
    result = unittest.TextTestRunner(verbosity=verbosity).run(suite)
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
