"""What the Makefile promises a new user: `make demo` says what it is doing and lets pip's
progress through, and CI builds treat compiler warnings as errors."""

import pathlib
import shutil
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent

pytestmark = pytest.mark.skipif(shutil.which("make") is None, reason="make is not installed")


def dry_run(target, **env):
    result = subprocess.run(["make", "-n", "-B", target, *(f"{k}={v}" for k, v in env.items())], cwd=ROOT,
                            capture_output=True, text=True, check=True)
    return result.stdout


def test_demo_announces_its_phases_and_shows_pip_progress():
    commands = dry_run("demo")
    assert "building the C++ engine" in commands
    assert "running the demo" in commands
    build = next(line for line in commands.splitlines() if "pip install" in line and "--no-build-isolation" in line)
    assert " -q" not in build


def test_ci_builds_with_warnings_as_errors():
    assert "LF_WERROR=ON" in dry_run("test", CI="true")
    assert "LF_WERROR=ON" not in dry_run("test", CI="")
