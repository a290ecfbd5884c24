"""Benchmark of the Python module (x64 tree; see docs/internals.md for the command).

(a) process() of 60 s of stereo 48 kHz audio through one plug-in (3BandEQ, then the LSP
compressor), numpy in and out, against (b) the render library's C call on the same audio
in memory (bench/render_call): a/b, target at most 1.10; and against (b') the leanest C
use, quorvstRenderRun between the program's own buffers (one copy each way). Both start the service and render;
ending it is not timed. (c) Two plug-ins, each in its own thread, against (d) the same two one after the
other in one thread: d/c, target at least 1.3 on 2 cores. Fastest of the rounds, the rounds
interleaved, so load on the machine weighs on every figure alike; run pinned or not, both
sides are run the same way.

    /usr/bin/python3 bench/python_bench.py build/x64 [ROUNDS]
"""

import os
import subprocess
import sys
import tempfile
import threading
import time

tree = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/x64")
rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
sys.path.insert(0, os.path.join(tree, "python"))
os.environ["PATH"] = os.path.join(tree, "src") + os.pathsep + os.environ.get("PATH", "")

import numpy as np  # noqa: E402

import quorvst  # noqa: E402

RATE, SECONDS = 48000, 60
PLUGINS = ["/usr/lib/vst/3BandEQ-vst.so", "/usr/lib/vst/lsp-plugins/compressor-stereo.so"]
plugins = [p for p in PLUGINS if os.path.exists(p)]
if not plugins:
    sys.exit("none of the plug-ins is installed: %s" % ", ".join(PLUGINS))

audio = (np.random.default_rng(7).standard_normal((2, RATE * SECONDS)) * 0.2).astype(np.float32)
raw = tempfile.NamedTemporaryFile(suffix=".f32", delete=False)
raw.write(np.ascontiguousarray(audio.T).tobytes())
raw.close()
helper = os.path.join(tree, "bench", "render_call")


def c_call(mode, path):
    out = subprocess.run(
        [helper, mode, raw.name, "2", str(RATE), path], capture_output=True, text=True
    )
    if out.returncode != 0:
        sys.exit("render_call failed: " + out.stderr)
    return float(out.stdout)


def python_call(plugin):
    with quorvst.Chain([plugin]) as chain:
        start = time.perf_counter()
        out = chain.process(audio, RATE)
        elapsed = time.perf_counter() - start
    assert out.shape == audio.shape
    return elapsed


loaded = [quorvst.load_plugin(p) for p in plugins]
best = {}


def keep(key, seconds):
    best[key] = min(best.get(key, float("inf")), seconds)


def serial():
    start = time.perf_counter()
    for plugin in loaded:
        plugin.process(audio, RATE)
    return time.perf_counter() - start


def parallel():
    threads = [threading.Thread(target=p.process, args=(audio, RATE)) for p in loaded]
    start = time.perf_counter()
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return time.perf_counter() - start


for _ in range(rounds):
    for path, plugin in zip(plugins, loaded):
        keep(("b", path), c_call("buffer", path))
        keep(("b'", path), c_call("run", path))
        keep(("a", path), python_call(plugin))
    if len(loaded) == 2:
        keep("d", serial())
        keep("c", parallel())

print("%d s of stereo %d Hz audio, fastest of %d rounds" % (SECONDS, RATE, rounds))
for path in plugins:
    a, b, b1 = best[("a", path)], best[("b", path)], best[("b'", path)]
    print(
        "%s: (a) Python %.3f s  (b) quorvstRenderBuffer %.3f s  a/b %.2f (target <= 1.10)  "
        "(b') quorvstRenderRun between own buffers %.3f s  a/b' %.2f"
        % (os.path.basename(path), a, b, a / b, b1, a / b1)
    )
if len(loaded) == 2:
    c, d = best["c"], best["d"]
    print(
        "two plug-ins: (c) two threads %.3f s  (d) one after the other %.3f s  d/c %.2f "
        "(target >= 1.30)" % (c, d, d / c)
    )
for plugin in loaded:
    plugin.close()
os.unlink(raw.name)
