"""The project's own scripts do what README says and fail with a message
that says what to do, and the benchmark table survives figures it cannot
divide by."""

import importlib.util
import json
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from support import HANG_SECONDS, loaded_from_pip_install

ROOT = Path(__file__).resolve().parent.parent


def _load_bench():
    spec = importlib.util.spec_from_file_location("bench", ROOT / "benchmarks" / "bench.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_a_peer_measured_at_zero_gives_no_ratio_and_the_table_prints(capsys):
    bench = _load_bench()
    rows = [bench.row("memory: at zero", "B/item", [8.0], [0.0], 1.1),
            bench.row("memory: one round at zero", "B/item", [8.0, 8.0, 8.0], [4.0, 0.0, 4.0], 1.1)]
    assert (rows[0]["ratio"], rows[0]["met"]) == (None, False)
    assert rows[1]["ratio"] == 2.0 and rows[1]["ratio_spread"] == (2.0, 2.0)
    bench.print_table(rows, bench.Sizes(quick=True))
    table = capsys.readouterr().out
    assert "none (peer 0)" in table and " 2.00 [2.00-2.00]" in table


# (ours, peer, target, the ratio as printed, the verdict).  The ratio is the
# median of the rounds' ratios, inside its own bracket; near its target it
# gets the digits that tell the two apart.
RATIO_CASES = {
    "median_of_the_rounds_not_of_the_sides": (
        [1.0, 2.0, 9.0, 9.0, 9.0], [1.0, 1.0, 10.0, 1.0, 10.0], 2.0, "1.00 [0.90-5.50]", "yes"),
    "missed_by_less_than_a_hundredth": ([0.0604] * 3, [1.0] * 3, 0.06, "0.0604 [0.0604-0.0604]", "NO"),
    "met_by_less_than_a_hundredth": ([0.0596] * 3, [1.0] * 3, 0.06, "0.0596 [0.0596-0.0596]", "yes"),
    "equal_to_its_target": ([0.06] * 3, [1.0] * 3, 0.06, "0.06 [0.06-0.06]", "yes"),
    "far_from_its_target": ([1.5] * 3, [1.0] * 3, 1.3, "1.50 [1.50-1.50]", "NO"),
    "no_target": ([1.5] * 3, [1.0] * 3, None, "1.50 [1.50-1.50]", "-"),
}


@pytest.mark.parametrize("case", RATIO_CASES)
def test_a_ratio_is_printed_as_the_rounds_median_with_digits_that_match_its_verdict(capsys, case):
    ours, peer, target, printed, verdict = RATIO_CASES[case]
    bench = _load_bench()
    bench.print_table([bench.row("pair", "ns/pair", ours, peer, target)], bench.Sizes(quick=False))
    line = capsys.readouterr().out.splitlines()[-1]
    assert f" {printed} " in line and line.endswith(f"  {verdict}")


def test_quick_sizes_mark_every_table_and_give_no_verdict(tmp_path, capsys):
    bench = _load_bench()
    rows = [bench.row("slower", "ns/pair", [2.0] * 3, [1.0] * 3, 1.1),
            bench.row("level", "ns/pair", [1.0] * 3, [1.0] * 3, 1.1)]
    bench.print_table(rows, bench.Sizes(quick=True))
    # channel_bench's JSON, as Google Benchmark writes it, for one pair.
    report = tmp_path / "native.json"
    report.write_text(json.dumps({"benchmarks": [
        {"run_name": f"pairs/{name}/threads:2", "threads": 2, "aggregate_name": "median",
         "ns_per_item": 100.0}
        for name in ("channel_core", "mutex_deque")]}))
    bench.print_native(report, quick=True)
    quick = capsys.readouterr().out
    assert quick.count(bench.QUICK_MARK) == 2
    assert not re.search(r"\b(yes|NO|met|target)\b", quick), quick
    bench.print_table(rows, bench.Sizes(quick=False))
    bench.print_native(report, quick=False)
    full = capsys.readouterr().out
    assert bench.QUICK_MARK not in full and full.count(" NO") == 1 and full.count(" yes") == 1


def _headings(text):
    """The section titles of a Markdown text, outside its code blocks."""
    titles, fenced = set(), False
    for line in text.splitlines():
        if line.startswith("```"):
            fenced = not fenced
        elif line.startswith("#") and not fenced:
            titles.add(line.lstrip("#").strip())
    return titles


@pytest.mark.parametrize("doc", ["README.md", "BENCHMARKS.md"])
def test_every_section_and_script_a_document_points_to_is_there(doc):
    # A reference may break across lines: `see "On a\n free-threaded ...".
    text = " ".join((ROOT / doc).read_text().split())
    sections = {name: _headings((ROOT / name).read_text()) for name in ("README.md", "BENCHMARKS.md")}
    references = [(other or doc, title) for title, other in
                  re.findall(r'\bsee "([^"]+)"(?: in `(\w+\.md)`)?', text)]
    references += [(other, title) for other, title in re.findall(r'`(\w+\.md)` \("([^"]+)"\)', text)]
    scripts = set(re.findall(r"\btools/[\w.-]*\w", text))
    assert references and scripts, "the patterns no longer match how the document points"
    assert [r for r in references if r[1] not in sections[r[0]]] == []
    assert sorted(s for s in scripts if not (ROOT / s).is_file()) == []


def _dist(tmp_path, python):
    """Runs tools/dist.sh with `python` on a copy of the project's files, as
    dist.sh stages them, into tmp_path/dist."""
    stage = tmp_path / "build" / "dist-src"
    shutil.copytree(ROOT, stage, ignore=lambda d, names: [
        n for n in names if n.startswith((".", "build", "dist", "scratch", "__pycache__"))])
    env = _script_env(PY314=str(python), QUORVEL_BUILD=str(tmp_path / "build"),
                      QUORVEL_DIST=str(tmp_path / "dist"))
    return subprocess.run(["bash", ROOT / "tools" / "dist.sh"], env=env, cwd=ROOT,
                          capture_output=True, text=True, timeout=600)


def _venv(tmp_path, *options):
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", *options, venv],
                   env=_script_env(), check=True)
    return venv


@pytest.mark.skipif(shutil.which("bash") is None, reason="needs bash")
def test_dist_without_the_build_package_or_pip_says_what_to_install(tmp_path):
    # A venv of its own sees neither, while the checkout's build/ folder lies
    # where `python -m build` would take it for the build package.
    (ROOT / "build").mkdir(exist_ok=True)
    done = _dist(tmp_path, _venv(tmp_path) / "bin" / "python")
    assert done.returncode == 1
    assert "lacks the 'build' package and pip" in done.stderr and "python3-build" in done.stderr


@pytest.mark.skipif(shutil.which("bash") is None, reason="needs bash")
@pytest.mark.skipif(not loaded_from_pip_install(),
                    reason="builds a wheel with pip: once, in the run of the pip-installed package")
def test_dist_without_the_build_package_makes_the_wheel_with_pip(tmp_path):
    # The system's pip and build backend, but a `build` that cannot be imported.
    pytest.importorskip("pip")
    venv = _venv(tmp_path, "--system-site-packages")
    python = venv / "bin" / "python"
    site = subprocess.run([python, "-c", "import sysconfig; print(sysconfig.get_path('purelib'))"],
                          env=_script_env(), capture_output=True, text=True, check=True)
    site = Path(site.stdout.strip())
    (site / "build.py").write_text("raise ImportError('hidden by the test')\n")
    # A hand-built interpreter's system site is its own prefix: the backend
    # this one imports through a .pth file, the venv must see the same way.
    backend = importlib.util.find_spec("scikit_build_core")
    if backend is not None:
        (site / "backend.pth").write_text(f"{Path(backend.origin).parent.parent}\n")
    missing = _why_pip_cannot_have_the_backend(python)
    if missing:
        pytest.skip(missing)
    done = _dist(tmp_path, python)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "lacks the 'build' package" in done.stderr and "pip wheel" in done.stderr
    wheels = [p.name for p in (tmp_path / "dist").iterdir()]
    assert len(wheels) == 1 and wheels[0].startswith("quorvel_core-0.1.0-cp314-"), wheels
    if shutil.which("auditwheel"):
        assert re.search(r"-manylinux_2_\d+_x86_64\.whl$", wheels[0]), wheels
        assert f"meets {wheels[0].rsplit('-', 1)[1].removesuffix('.whl')}" in done.stderr


def _why_pip_cannot_have_the_backend(python):
    """Why the pip of `python` can build no wheel of this project (no
    scikit-build-core importable and no package index that answers), or
    None if it can."""
    env = _script_env()
    if subprocess.run([python, "-P", "-c", "import scikit_build_core"], env=env,
                      capture_output=True).returncode == 0:
        return None
    index = subprocess.run([python, "-m", "pip", "index", "versions", "--retries", "0", "--timeout", "10",
                            "scikit-build-core"], env=env, capture_output=True, text=True,
                           timeout=HANG_SECONDS)
    if index.returncode == 0:
        return None
    return ("the build backend cannot be had: scikit-build-core is not importable by this interpreter "
            "and no package index answers pip (see README, \"On a free-threaded CPython\")")


def _script_env(**extra):
    """The environment for running one of tools/ from a test: without the
    sanitizer runs' preloads and the interpreter's settings (the children are
    not under test) and without the build root's marker, so that the script
    takes the interpreter it is given."""
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("LD_PRELOAD", "ASAN_", "UBSAN_", "PYTHON", "QUORVEL_", "MYPYPATH"))}
    env.update(extra)
    return env


@pytest.mark.skipif(shutil.which("bash") is None, reason="needs bash")
def test_run_sh_makes_the_examples_importable_from_any_directory(tmp_path):
    # A build tree marked as installed already, whose venv is this
    # interpreter: run.sh goes straight to running the code.
    build = tmp_path / "build"
    (build / "venv" / "bin").mkdir(parents=True)
    (build / "venv" / "bin" / "python").symlink_to(sys.executable)
    env = _script_env(PY314=sys.executable, QUORVEL_BUILD=str(build),
                      QUORVEL_INSTALLED_INTO=str(build))
    code = ("import importlib.util, os\n"
            "for name in ('executor', 'pipeline', 'async_wait_group'):\n"
            "    print(importlib.util.find_spec(name).origin)\n"
            "print(os.environ['MYPYPATH'])")
    done = subprocess.run(["bash", ROOT / "tools" / "run.sh", "-c", code], env=env, cwd=tmp_path,
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    examples = ROOT / "examples"
    assert done.stdout.split() == [str(examples / "executor.py"), str(examples / "pipeline.py"),
                                   str(examples / "async_wait_group.py"), str(examples)]


def _floor(path, includes):
    """The floor of a source under src/, lowest first: 1 sync/ (plain C++:
    locks, policies, storage), 2 the cores beside them in channel/, pool/
    and wait_group/ (plain C++ too) and, apart from them, frame/ (the
    interpreter's side), 3 the shells that join the two, 4 the module."""
    top = path.parts[0]
    if top == "sync":
        return 1, top
    if top == "frame":
        return 2, top
    if top == "lib":
        return (3, "shell") if path.name == "registry.hpp" else (4, top)
    python = "Python.h" in includes or any(i.startswith(("frame/", "lib/")) for i in includes)
    return (3, "shell") if python else (2, "core")


def test_every_include_runs_down_a_floor_or_stays_on_its_own():
    src = ROOT / "src"
    include = re.compile(r'^#include [<"]([^">]+)[">]', re.M)
    sources = {p.relative_to(src): include.findall(p.read_text())
               for p in src.rglob("*") if p.suffix in (".hpp", ".cpp")}
    floors = {p: _floor(p, incs) for p, incs in sources.items()}
    assert floors[Path("frame/ref.hpp")] == (2, "frame")
    assert floors[Path("channel/lock_free_channel.hpp")] == (2, "core")
    upward = []
    for path, incs in sources.items():
        floor, group = floors[path]
        for name in incs:
            if Path(name) not in floors:
                continue  # the system's and the libraries' headers
            to_floor, to_group = floors[Path(name)]
            if to_group != group and to_floor >= floor:
                upward.append(f"{path} includes {name}")
    assert upward == []
