"""The stub installed with the extension matches the module, and mypy uses it."""

import ast
import importlib.metadata
import os
import re
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

from quorvel import _quorvel_core
from support import HANG_SECONDS, loaded_from_pip_install

ROOT = Path(__file__).resolve().parent.parent
STUB = ROOT / "stubs" / "_quorvel_core.pyi"
TYPED_USAGE = Path(__file__).with_name("typed_usage.py")
EXAMPLES = sorted((ROOT / "examples").glob("*.py"))



pytestmark = pytest.mark.skipif(
    not loaded_from_pip_install(),
    reason="checks the pip-installed package; this run imports the extension from a build tree",
)

# Each drift must make stubtest fail, which shows it really reads the stub:
# it reports success without checking anything when it finds no stub at all.
DRIFTS = {
    "positional_only_marker": (
        "def push_local(self, index: SupportsIndex, task: object)",
        "def push_local(self, index: SupportsIndex, task: object, /)",
        'stub parameter "task" should be positional or keyword',
    ),
    "missing_method": (
        '    def qsize(self) -> int:\n        """The number of items queued at this moment."""\n',
        "",
        "FastChannel.qsize is not present in stub",
    ),
    "subclassable_class": (
        "@final\nclass FastChannel:",
        "class FastChannel:",
        "FastChannel cannot be subclassed at runtime, but isn't marked with @final",
    ),
}

# Wrong uses that the stub must make mypy reject, with the error code expected.
MISUSES = {
    "pop_work_result_may_be_none": ("core.NativeWorkerPool(1).pop_work(0)()", "operator"),
    "received_item_is_an_object": ("ok, item = core.FastChannel(0).try_recv()\nitem + 1", "operator"),
    "hand_over_may_be_none": ("core.RawAsyncWaitGroup().done()[0]", "index"),
    "waiter_is_a_pair": ("core.RawAsyncWaitGroup().register_waiter((1, 2, 3))", "arg-type"),
    "maxsize_is_an_integer": ('core.FastChannel("3")', "arg-type"),
    "metrics_cannot_be_detached": ("core.NativeWorkerPool(1).set_metrics(None)", "arg-type"),
    "keywords_are_the_runtime_names": ("core.AtomicMetrics(n=4)", "call-arg"),
    "classes_are_final": ("class Mine(core.FastChannel): ...", "misc"),
}

ERROR_LINE = re.compile(r"^(?P<file>[^:\n]+):\d+: error: .*\[(?P<code>[a-z-]+)\]$", re.M)


def _run(args, cwd, env_extra=None):
    env = {k: v for k, v in os.environ.items() if k != "MYPYPATH"}
    env.update(env_extra or {})
    return subprocess.run([sys.executable, "-m", *args], cwd=cwd, env=env,
                          capture_output=True, text=True, timeout=HANG_SECONDS)


def _why_mypy_cannot_run(base):
    """None if mypy checks a line of code on this interpreter, else what it said.
    An import proves nothing: on an interpreter that its compiled parts were not
    built for, the mypy package imports and its checker does not."""
    probe = _run(["mypy", "--cache-dir", str(base / "probe-cache"), "-c", "x: int = 1"], base)
    if probe.returncode == 0 and probe.stdout.startswith("Success"):
        return None
    said = (probe.stderr or probe.stdout).strip().splitlines()
    return said[-1] if said else f"exit status {probe.returncode}"


@pytest.fixture(scope="module")
def runs(tmp_path_factory):
    """Runs stubtest and mypy once for the whole module, in parallel."""
    base = tmp_path_factory.mktemp("typing")
    reason = _why_mypy_cannot_run(base)
    if reason is not None:
        pytest.skip(f"mypy cannot run on {sys.executable}: {reason}")
    jobs = {"stubtest": (["mypy.stubtest", "quorvel._quorvel_core"], base, None)}
    stub_text = STUB.read_text()
    for name, (old, new, _) in DRIFTS.items():
        assert old in stub_text, f"drift {name} no longer applies to the stub"
        target = base / name / "quorvel" / "_quorvel_core.pyi"
        target.parent.mkdir(parents=True)
        target.write_text(stub_text.replace(old, new, 1))
        # As a regular package on MYPYPATH, the copy wins over the installed
        # stub package; as a namespace package it would lose to it.
        (target.parent / "__init__.pyi").write_text("")
        jobs[name] = (["mypy.stubtest", "quorvel._quorvel_core"], base / name,
                      {"MYPYPATH": str(base / name)})
    files = [TYPED_USAGE, *EXAMPLES]
    for name, (code, _) in MISUSES.items():
        path = base / f"misuse_{name}.py"
        path.write_text(f"from quorvel import _quorvel_core as core\n\n{code}\n")
        files.append(path)
    jobs["mypy"] = (["mypy", "--strict", "--cache-dir", str(base / "cache"), *map(str, files)],
                    base, None)
    with ThreadPoolExecutor(len(jobs)) as pool:
        futures = {name: pool.submit(_run, *job) for name, job in jobs.items()}
        results = {name: f.result() for name, f in futures.items()}
    errors: dict[str, set[str]] = {}
    for m in ERROR_LINE.finditer(results["mypy"].stdout):
        errors.setdefault(Path(m["file"]).name, set()).add(m["code"])
    return results, errors, len(files)


def test_only_the_extension_goes_into_the_shared_namespace():
    # Other distributions install into quorvel/ too; whatever this one lists
    # there, uninstalling it deletes, whoever else installed the same file.
    files = importlib.metadata.distribution("quorvel-core").files or ()
    in_namespace = [f.as_posix() for f in files if f.parts[0] == "quorvel"]
    assert in_namespace == [f"quorvel/{Path(_quorvel_core.__file__).name}"]


def test_types_are_installed_as_a_partial_stub_package():
    stubs = Path(_quorvel_core.__file__).parent.parent / "quorvel-stubs"
    assert (stubs / "_quorvel_core.pyi").read_text() == STUB.read_text()
    # "partial": for the rest of quorvel, mypy still reads the other
    # distributions' own packages.
    assert (stubs / "py.typed").read_text() == "partial\n"


def test_every_class_and_function_of_the_stub_is_documented():
    tree = ast.parse(STUB.read_text())
    bare = [node.name for node in ast.walk(tree)
            if isinstance(node, (ast.ClassDef, ast.FunctionDef)) and not ast.get_docstring(node)]
    assert bare == []


def test_stubtest_accepts_the_installed_stub(runs):
    result = runs[0]["stubtest"]
    assert result.returncode == 0, result.stdout + result.stderr
    assert "Success: no issues found in 1 module" in result.stdout


@pytest.mark.parametrize("drift", DRIFTS)
def test_stubtest_rejects_a_drifted_stub(runs, drift):
    result = runs[0][drift]
    assert result.returncode == 1, result.stdout + result.stderr
    assert DRIFTS[drift][2] in result.stdout


def test_stub_declares_the_runtime_base_classes():
    tree = ast.parse(STUB.read_text())
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            runtime = getattr(_quorvel_core, node.name)
            expected = [b.__name__ for b in runtime.__bases__ if b is not object]
            assert [ast.unparse(b) for b in node.bases] == expected, node.name


def _finished_mypy(runs):
    """The strict mypy run, which must have checked every file: one that
    stopped early lists no error for the files it never reached."""
    result, _, count = runs[0]["mypy"], *runs[1:]
    assert f"checked {count} source files" in result.stdout, result.stdout + result.stderr
    return result


def test_strict_mypy_checks_every_file(runs):
    _finished_mypy(runs)


@pytest.mark.parametrize("path", [TYPED_USAGE, *EXAMPLES], ids=lambda p: p.name)
def test_strict_mypy_accepts_typed_code(runs, path):
    result = _finished_mypy(runs)
    assert runs[1].get(path.name, set()) == set(), result.stdout


@pytest.mark.parametrize("misuse", MISUSES)
def test_strict_mypy_rejects_misuse(runs, misuse):
    assert runs[1].get(f"misuse_{misuse}.py") == {MISUSES[misuse][1]}, runs[0]["mypy"].stdout


def test_typed_usage_runs():
    result = subprocess.run([sys.executable, str(TYPED_USAGE)], capture_output=True, text=True,
                            timeout=60)
    assert result.returncode == 0, result.stderr
