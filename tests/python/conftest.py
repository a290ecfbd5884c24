"""Shared pieces of the module's tests: paths from the build tree (environment set by ctest),
float WAV files for quorvst-process, and the processes a test leaves behind."""

import os
import struct
import subprocess

import numpy as np
import psutil
import pytest

FIXTURE_DIR = os.environ.get("QUORVST_FIXTURE_DIR", "")
FIXTURE = os.path.join(FIXTURE_DIR, "fixture.so")
FIXTURE_MAIN = os.path.join(FIXTURE_DIR, "fixture_main.so")
PROCESS = os.environ.get("QUORVST_PROCESS", "")
SOURCE_DIR = os.environ.get("QUORVST_SOURCE_DIR", "")
VST = "/usr/lib/vst"
EQ = VST + "/3BandEQ-vst.so"
COMPRESSOR = VST + "/lsp-plugins/compressor-stereo.so"
LIMITER = VST + "/lsp-plugins/limiter-stereo.so"


def real(path):
    """The path of an installed plug-in, or skip the test."""
    if not os.path.exists(path):
        pytest.skip("%s is not installed" % path)
    return path


def services():
    """The serving processes below this one that are still there (zombies included)."""
    found = []
    for child in psutil.Process().children(recursive=True):
        try:
            if any("quorvst" in part for part in child.cmdline()) or child.status() == "zombie":
                found.append(child)
        except psutil.NoSuchProcess:
            pass
    return found


@pytest.fixture
def no_services_left():
    yield
    left = services()
    assert not left, "services left behind: %r" % left


@pytest.fixture
def fixture_env(monkeypatch):
    """Sets the fixture's configuration for the services started afterwards."""

    def configure(config):
        monkeypatch.setenv("QVFIX", config)

    return configure


def write_wav(path, audio, rate):
    """(channels, frames) float32 as a 32-bit float WAV file."""
    channels, frames = audio.shape
    data = np.ascontiguousarray(audio.T, dtype="<f4").tobytes()
    fmt = struct.pack("<HHIIHH", 3, channels, rate, rate * channels * 4, channels * 4, 32)
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", 4 + 8 + len(fmt) + 8 + len(data)) + b"WAVE")
        f.write(b"fmt " + struct.pack("<I", len(fmt)) + fmt)
        f.write(b"data" + struct.pack("<I", len(data)) + data)


def read_wav(path):
    """A float WAV file as (channels, frames) float32."""
    with open(path, "rb") as f:
        raw = f.read()
    at, channels, data = 12, 0, None
    while at + 8 <= len(raw):
        tag, size = raw[at : at + 4], struct.unpack("<I", raw[at + 4 : at + 8])[0]
        body = raw[at + 8 : at + 8 + size]
        if tag == b"fmt ":
            kind, channels = struct.unpack("<HH", body[:4])
            assert kind in (3, 0xFFFE), "not a float WAV file"
        elif tag == b"data":
            data = body
        at += 8 + size + (size & 1)
    return np.frombuffer(data, dtype="<f4").reshape(-1, channels).T.copy()


def quorvst_process(tmp_path, audio, rate, chain, block=4096):
    """The output of quorvst-process --tail 0 on audio through chain: a list of
    (path, [options...])."""
    if not os.path.exists(PROCESS):
        pytest.skip("quorvst-process is not built")
    source, target = tmp_path / "in.wav", tmp_path / "out.wav"
    write_wav(source, audio, rate)
    args = [PROCESS, "-q", "--tail", "0", "--bits", "float", "--block", str(block)]
    for path, options in chain:
        args += ["--plugin", path] + list(options)
    result = subprocess.run(args + [str(source), str(target)], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    return read_wav(target)


def noise(channels, frames, seed=1):
    return (np.random.default_rng(seed).standard_normal((channels, frames)) * 0.25).astype(
        np.float32
    )
