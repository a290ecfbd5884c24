"""The quorvst module against quorvst-process and the fixture: results bit for bit, shapes
and refusals, crashes and hangs, parameters and programs, threads, forks and Ctrl-C."""

import os
import shutil
import pickle
import signal
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import psutil
import pytest

import quorvst
from conftest import (
    COMPRESSOR,
    EQ,
    FIXTURE,
    FIXTURE_MAIN,
    LIMITER,
    SOURCE_DIR,
    noise,
    quorvst_process,
    real,
    services,
)

RATE = 48000

# (name, QVFIX, [(plug-in, process options, Python settings)]): process() and Chain.process
# against quorvst-process --tail 0 on the same chain.
CHAINS = [
    ("fixture delayed", "audio=copy;delay=700;decay=0.5", [(FIXTURE, [], {})]),
    (
        "fixture chain",
        "audio=copy;delay@fixture.so=300;gain@fixture_main.so=0.5;decay@fixture_main.so=0.9",
        [(FIXTURE, [], {}), (FIXTURE_MAIN, [], {})],
    ),
    ("3BandEQ", "", [(EQ, ["--param", "Low=0.8", "--param", "4=0.1"], {"Low": 0.8, 4: 0.1})]),
    ("compressor", "", [(COMPRESSOR, [], {})]),
    ("limiter (late delay)", "", [(LIMITER, [], {})]),
    ("EQ then compressor", "", [(EQ, ["--param", "High=0.2"], {"High": 0.2}), (COMPRESSOR, [], {})]),
]


@pytest.mark.parametrize("name,config,chain", CHAINS, ids=[c[0] for c in CHAINS])
def test_equals_quorvst_process(tmp_path, fixture_env, no_services_left, name, config, chain):
    for path, _, _ in chain:
        if path.startswith("/usr/"):
            real(path)
    fixture_env(config)
    audio = noise(2, 3 * 4096 + 123)
    expected = quorvst_process(tmp_path, audio, RATE, [(p, o) for p, o, _ in chain])
    plugins = [quorvst.load_plugin(p) for p, _, _ in chain]
    try:
        for plugin, (_, _, settings) in zip(plugins, chain):
            for key, value in settings.items():
                plugin.parameters[key] = value
        if len(plugins) == 1:
            got = plugins[0].process(audio, RATE)
            again = plugins[0].process(audio, RATE)  # reset: a fresh plug-in again
        else:
            with quorvst.Chain(plugins) as chain_:
                got = chain_.process(audio, RATE)
                again = chain_.process(audio, RATE)
    finally:
        for plugin in plugins:
            plugin.close()
    assert got.dtype == np.float32 and got.shape == audio.shape
    assert np.array_equal(got.view(np.uint32), expected.view(np.uint32))
    assert np.array_equal(got.view(np.uint32), again.view(np.uint32))


def test_shapes_dtypes_and_layouts(fixture_env, no_services_left):
    fixture_env("audio=copy;gain=0.5")
    audio = noise(2, 5000)
    with quorvst.load_plugin(FIXTURE) as plugin:
        expected = plugin.process(audio, RATE, block_size=1024)
        assert np.array_equal(expected, audio * np.float32(0.5))
        # float64 converted, Fortran order, a strided view: the same samples out.
        for variant in (audio.astype(np.float64), np.asfortranarray(audio)):
            assert np.array_equal(plugin.process(variant, RATE, block_size=1024), expected)
        wide = noise(4, 10000)
        strided = wide[::2, ::2]
        assert not strided.flags.c_contiguous
        assert np.array_equal(
            plugin.process(strided, RATE), plugin.process(np.ascontiguousarray(strided), RATE)
        )
        mono = plugin.process(audio[0], RATE)
        assert mono.shape == (5000,) and mono.dtype == np.float32
        assert np.array_equal(mono, audio[0] * np.float32(0.5))
        assert plugin.process(np.zeros((2, 0), np.float32), RATE).shape == (2, 0)


@pytest.mark.parametrize(
    "audio,rate,block",
    [
        (np.zeros((2, 100), np.int16), RATE, 4096),
        (np.zeros((2, 100), np.complex64), RATE, 4096),
        (np.zeros((2, 2, 100), np.float32), RATE, 4096),
        (np.zeros((0, 100), np.float32), RATE, 4096),
        (np.zeros((2, 100), np.float32), 100, 4096),
        (np.zeros((2, 100), np.float32), RATE, 8),
        (np.float32(1), RATE, 4096),
    ],
    ids=["int16", "complex", "3-D", "no channels", "low rate", "small block", "scalar"],
)
def test_refusals(fixture_env, audio, rate, block):
    fixture_env("audio=copy")
    with quorvst.load_plugin(FIXTURE) as plugin:
        with pytest.raises(ValueError):
            plugin.process(audio, rate, block_size=block)
        # The plug-in is unharmed.
        assert plugin.process(np.ones(10, np.float32), RATE).shape == (10,)


def test_reset_false_continues_the_stream(fixture_env, no_services_left):
    # A tail that falls by 0.999 per frame: the second call hears the end of the first.
    fixture_env("audio=copy;decay=0.999")
    audio = noise(2, 20000)
    with quorvst.load_plugin(FIXTURE) as plugin:
        whole = plugin.process(audio, RATE)
        first = plugin.process(audio[:, :7000], RATE)
        second = plugin.process(audio[:, 7000:], RATE, reset=False)
        fresh = plugin.process(audio[:, 7000:], RATE)
    assert np.array_equal(np.concatenate([first, second], axis=1), whole)
    assert not np.array_equal(second, fresh)


@pytest.mark.parametrize(
    "config,error,check",
    [
        ("crash.block=2", quorvst.PluginCrashed, lambda e: e.signal == signal.SIGSEGV),
        ("hang.block=2", quorvst.PluginTimeout, lambda e: "within 1 s" in str(e)),
    ],
    ids=["crash", "hang"],
)
def test_crash_and_hang(fixture_env, no_services_left, config, error, check):
    fixture_env("audio=copy;" + config)
    audio = noise(2, 4 * 1024)
    with quorvst.load_plugin(FIXTURE, timeout=1) as plugin:
        with pytest.raises(error) as raised:
            plugin.process(audio, RATE, block_size=1024)
        assert check(raised.value) and raised.value.plugin == FIXTURE
        assert FIXTURE in str(raised.value) and raised.value.status in (7, 8)
        assert services() == []
        # Picklable with its attributes (sent between processes by Dask).
        copy = pickle.loads(pickle.dumps(raised.value))
        assert type(copy) is error and copy.__dict__ == raised.value.__dict__
        assert str(copy) == str(raised.value)
        # A new service: one block goes through, the next one fails again.
        plugin.restart()
        assert plugin.process(audio[:, :1024], RATE, block_size=1024).shape == (2, 1024)
        with pytest.raises(error):
            plugin.process(audio, RATE, block_size=1024)
        # Queries start a service of their own after the failure.
        assert plugin.latency == 0


def test_a_chain_names_the_plugin_that_crashed(fixture_env, no_services_left):
    fixture_env("audio=copy;crash.block@fixture_main.so=2")
    with quorvst.load_plugin(FIXTURE) as a, quorvst.load_plugin(FIXTURE_MAIN) as b:
        with pytest.raises(quorvst.PluginCrashed) as raised:
            quorvst.Chain([a, b]).process(noise(2, 5000), RATE, block_size=1024)
    assert raised.value.plugin == FIXTURE_MAIN and "plug-in 2 of 2" in str(raised.value)


def test_unservable_plugin(tmp_path):
    bogus = tmp_path / "bogus.so"
    bogus.write_bytes(b"not a plug-in")
    with pytest.raises(quorvst.PluginError) as raised:
        quorvst.load_plugin(bogus)
    assert raised.value.status == 5 and str(bogus) in str(raised.value)
    assert services() == []


def test_parameters_and_programs_on_the_fixture(fixture_env, tmp_path):
    log = tmp_path / "calls.log"
    fixture_env(
        "audio=copy;params=3;param.0.name=Gain;param.1.name=Mix;param.2.name=mix;"
        "param.0.label=dB;param.0.kind=db;progs=2;prog.0.name=Soft;prog.1.name=Hard;"
        "name=Fixture%20One;vendor=Makers;ins=2;outs=2"
    )
    os.environ["QVFIX_LOG"] = str(log)
    try:
        with quorvst.load_plugin(FIXTURE) as plugin:
            assert (plugin.name, plugin.vendor, plugin.inputs, plugin.outputs) == (
                "Fixture One", "Makers", 2, 2)
            assert not plugin.is_instrument and plugin.latency == 0 and plugin.bits == 64
            params = plugin.parameters
            assert list(params) == ["Gain", "Mix", "mix"] and len(params) == 3
            params["Gain"] = 0.5
            assert params[0].value == 0.5 and params["gain"].index == 0
            assert params[0].text.startswith("-30.0") and params[0].label == "dB"
            params[1].value = 0.25
            assert params["Mix"].value == 0.25 and params["mix"].index == 2
            with pytest.raises(KeyError):
                params["MIX"]  # two parameters fold to it
            with pytest.raises(KeyError):
                params["Nothing"]
            with pytest.raises(KeyError):
                params[3]
            with pytest.raises(ValueError):
                params[0] = 1.5
            params[2] = "loud"  # through the plug-in's text call (op 27)
            assert plugin.programs == ["Soft", "Hard"]
            plugin.program = "Hard"
            assert plugin.program == 1
            plugin.program = 0
            params[0] = 0.75
            # A new service gets the program and the values again.
            plugin.restart()
            assert plugin.program == 0 and params[0].value == 0.75
    finally:
        del os.environ["QVFIX_LOG"]
    assert "op=27 index=2 " in log.read_text(errors="replace")


def test_a_refused_text_is_a_plugin_error(fixture_env):
    fixture_env("audio=copy;params=1;str2param=0")
    with quorvst.load_plugin(FIXTURE) as plugin:
        with pytest.raises(quorvst.PluginError) as raised:
            plugin.parameters[0] = "anything"
        assert raised.value.status == 6


def test_parameters_of_a_real_plugin(no_services_left):
    with quorvst.load_plugin(real(EQ)) as eq:
        assert eq.name == "3 Band EQ" and eq.vendor == "DISTRHO" and eq.bits == 64
        assert list(eq.parameters)[:3] == ["Low", "Mid", "High"]
        eq.parameters["Low"] = 1.0
        assert eq.parameters["Low"].text.startswith("24") and eq.parameters[0].label == "dB"
        louder = eq.process(noise(2, 4096), RATE)
        eq.parameters[0] = 0.5
        assert np.sum(louder**2) > np.sum(eq.process(noise(2, 4096), RATE) ** 2)


def test_plugin_id_reaches_the_plugin(fixture_env, tmp_path):
    log = tmp_path / "calls.log"
    fixture_env("audio=copy;call.open=2")
    os.environ["QVFIX_LOG"] = str(log)
    try:
        with quorvst.load_plugin(FIXTURE, plugin_id=0x51465832) as plugin:
            assert plugin.plugin_id == 0x51465832
            plugin.process(np.zeros(64, np.float32), RATE)
    finally:
        del os.environ["QVFIX_LOG"]
    assert "host op=2 index=0 value=0 -> %d\n" % 0x51465832 in log.read_text()


def _i386_root():
    root = os.path.join(SOURCE_DIR, "third_party", "i386", "root")
    return root if os.path.isdir(root) else None


def test_32_bit_plugin_under_qemu(tmp_path, monkeypatch, no_services_left):
    root = _i386_root()
    path = os.path.join(root or "", "usr/lib/vst/3BandEQ-vst.so")
    if not root or not os.path.exists(path):
        pytest.skip("the i386 plug-in copies are not fetched")
    # The module finds quorvst32 on PATH (the i386 tree's, which the test command builds first).
    if not shutil.which("quorvst32"):
        pytest.skip("no quorvst32 built")
    monkeypatch.setenv(
        "LD_LIBRARY_PATH",
        "%s/usr/lib/i386-linux-gnu:%s/lib/i386-linux-gnu" % (root, root),
    )
    audio = noise(2, 2 * 4096 + 7)
    with quorvst.load_plugin(path, timeout=60) as eq:
        assert eq.bits == 32 and eq.name == "3 Band EQ"
        eq.parameters["Low"] = 0.8
        got = eq.process(audio, RATE)
    expected = quorvst_process(tmp_path, audio, RATE, [(path, ["--param", "Low=0.8"])])
    assert np.array_equal(got.view(np.uint32), expected.view(np.uint32))


def test_two_threads_two_plugins_and_one(fixture_env, no_services_left):
    fixture_env("audio=copy;decay=0.5")
    audio = [noise(2, 30000, seed) for seed in range(4)]
    with quorvst.load_plugin(FIXTURE) as a, quorvst.load_plugin(FIXTURE) as b:
        expected = [a.process(x, RATE) for x in audio]
        results, errors = {}, []

        def work(plugin, tag, repeat=5):
            try:
                for n in range(repeat):
                    k = (tag + n) % len(audio)
                    results[(tag, n)] = (k, plugin.process(audio[k], RATE, block_size=512))
            except BaseException as error:  # noqa: B902
                errors.append(error)

        for pair in ((a, b), (a, a)):
            results.clear()
            threads = [threading.Thread(target=work, args=(p, t)) for t, p in enumerate(pair)]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join()
            assert not errors and len(results) == 10
            for k, got in results.values():
                assert np.array_equal(got, expected[k])


def test_one_plugin_is_locked_against_two_threads(fixture_env):
    # Two threads on one plug-in take turns: the second waits while the first works.
    fixture_env("audio=copy")
    with quorvst.load_plugin(FIXTURE) as plugin:
        plugin.process(np.zeros(16, np.float32), RATE)
        inside = []
        original = plugin._engine.__class__.run

        def slow_run(engine, audio, capacity):
            inside.append(+1)
            assert sum(inside) == 1, "two threads inside one plug-in"
            time.sleep(0.2)
            inside.append(-1)
            return original(engine, audio, capacity)

        plugin._engine.__class__.run = slow_run
        try:
            threads = [
                threading.Thread(target=plugin.process, args=(np.zeros(64, np.float32), RATE))
                for _ in range(2)
            ]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join()
        finally:
            plugin._engine.__class__.run = original
        assert inside == [1, -1, 1, -1]


def _script(body, env=None):
    code = textwrap.dedent(body)
    return subprocess.Popen(
        [sys.executable, "-c", code],
        env=dict(os.environ, **(env or {})),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )


def test_ctrl_c_during_process_raises_and_leaves_no_service():
    child = _script(
        """
        import numpy as np, quorvst, psutil, sys
        p = quorvst.load_plugin(%r, timeout=600)
        print("ready", flush=True)
        try:
            p.process(np.zeros((2, 100000), np.float32), 48000, block_size=1024)
        except KeyboardInterrupt:
            left = [c for c in psutil.Process().children(recursive=True)]
            print("interrupted", len(left), flush=True)
        """
        % FIXTURE,
        {"QVFIX": "audio=copy;hang.block=3"},
    )
    assert child.stdout.readline().strip() == "ready"
    time.sleep(1.5)
    child.send_signal(signal.SIGINT)
    out, err = child.communicate(timeout=30)
    assert out.strip() == "interrupted 0", err


def test_exit_drop_and_fork_leave_no_service_and_share_none(fixture_env):
    fixture_env("audio=copy;gain=2")
    child = _script(
        """
        import gc, os, numpy as np, quorvst, psutil
        def services():
            return sorted(c.pid for c in psutil.Process().children(recursive=True))
        dropped = quorvst.load_plugin(%r)
        del dropped
        gc.collect()
        print("dropped", len(services()), flush=True)
        kept = quorvst.load_plugin(%r)
        mine = services()
        pid = os.fork()
        if pid == 0:
            # The child's own service; the parent's is neither used nor killed.
            out = kept.process(np.ones(8, np.float32), 48000)
            del kept
            # The child's own time-outs work (the parent's watchdog thread is not here).
            os.environ["QVFIX"] = "audio=copy;hang.block=1"
            try:
                quorvst.load_plugin(%r, timeout=1).process(np.ones(8, np.float32), 48000)
                os._exit(2)
            except quorvst.PluginTimeout:
                pass
            os._exit(0 if out[0] == 2 else 1)
        _, status = os.waitpid(pid, 0)
        print("child", os.waitstatus_to_exitcode(status), services() == mine, flush=True)
        print("parent", kept.process(np.ones(8, np.float32), 48000)[0], flush=True)
        print("services", *services(), flush=True)
        leftover = kept  # the interpreter's exit ends it
        """
        % (FIXTURE, FIXTURE, FIXTURE)
    )
    out, err = child.communicate(timeout=60)
    assert out.split("\n")[:3] == ["dropped 0", "child 0 True", "parent 2.0"], err
    assert child.returncode == 0, err
    pids = [int(pid) for pid in out.split("\n")[3].split()[1:]]
    assert pids, out
    deadline = time.time() + 5
    while any(psutil.pid_exists(pid) for pid in pids) and time.time() < deadline:
        time.sleep(0.05)
    assert not any(psutil.pid_exists(pid) for pid in pids)
