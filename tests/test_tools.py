"""The project's own scripts fail with a message that says what to do, and
the benchmark table survives figures it cannot divide by."""

import importlib.util
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from support import HANG_SECONDS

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


@pytest.mark.skipif(shutil.which("bash") is None, reason="needs bash")
def test_dist_without_the_build_package_says_what_to_install(tmp_path):
    # A venv of its own sees no build package, while the checkout's build/
    # folder lies where `python -m build` would take it for one.
    # Without the sanitizer runs' preloads: the children are not under test.
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("LD_PRELOAD", "ASAN_", "UBSAN_", "PYTHON"))}
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", tmp_path / "venv"],
                   env=env, check=True)
    env["PY314"] = str(tmp_path / "venv" / "bin" / "python")
    env["QUORVEL_BUILD"] = str(tmp_path / "build")
    (ROOT / "build").mkdir(exist_ok=True)
    done = subprocess.run(["bash", ROOT / "tools" / "dist.sh"], env=env, cwd=ROOT,
                          capture_output=True, text=True, timeout=HANG_SECONDS)
    assert done.returncode == 1
    assert "lacks the 'build' package" in done.stderr and "python3-build" in done.stderr
