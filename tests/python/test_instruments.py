"""Instruments, presets and state through the module: renders against quorvst-process --midi
bit for bit, events on their frames, preset files and chunks that give back the same sound,
and what a new service is given again."""

import os
import shutil
import struct
import subprocess

import numpy as np
import pytest

import quorvst
from conftest import (
    COMPRESSOR,
    EQ,
    FIXTURE,
    PROCESS,
    SOURCE_DIR,
    VST,
    noise,
    read_wav,
    real,
)

RATE = 48000
INSTRUMENT = "category=2;flags=272;ins=0;outs=2"


def midi_file(path, events):
    """A type 0 file of (frame, bytes) events: 24000 ticks a quarter note at 120 BPM, so a
    tick is a frame at 48 kHz."""
    track, last = b"\x00\xff\x51\x03\x07\xa1\x20", 0
    for frame, message in events:
        delta, var = frame - last, b""
        last = frame
        var = bytes([delta & 0x7F])
        delta >>= 7
        while delta:
            var = bytes([0x80 | (delta & 0x7F)]) + var
            delta >>= 7
        track += var + bytes(message)
    track += b"\x00\xff\x2f\x00"
    with open(path, "wb") as f:
        f.write(b"MThd" + struct.pack(">IHHH", 6, 0, 1, 24000))
        f.write(b"MTrk" + struct.pack(">I", len(track)) + track)
    return str(path)


def first_loud(out, start=0):
    loud = np.nonzero(np.max(np.abs(out[:, start:]), axis=0) > 0.001)[0]
    return start + int(loud[0]) if len(loud) else -1


NOTES = [(12000, [0x90, 60, 100]), (12480, [0x80, 60, 0]), (30000, [0x90, 67, 100]),
         (31000, [0x80, 67, 0])]


def _render_and_compare(tmp_path, plugin_path, env=None):
    song = midi_file(tmp_path / "song.mid", NOTES)
    if not os.path.exists(PROCESS):
        pytest.skip("quorvst-process is not built")
    target = tmp_path / "out.wav"
    result = subprocess.run([PROCESS, "-q", "--bits", "float", "--plugin", plugin_path, "--midi",
                             song, str(target)], capture_output=True, text=True, env=env)
    assert result.returncode == 0, result.stderr
    expected = read_wav(target)
    with quorvst.load_plugin(plugin_path, timeout=60) as synth:
        assert synth.is_instrument
        whole = synth.render(song, None, RATE)
        events = [(f / RATE, m) for f, m in NOTES]
        listed = synth.render(events, None, RATE)
        timed = synth.render(events, 0.5, RATE)
        with pytest.raises(quorvst.PluginError, match="render"):
            synth.process(noise(2, 100), RATE)
    assert whole.dtype == np.float32 and whole.shape == expected.shape
    assert np.array_equal(whole.view(np.uint32), expected.view(np.uint32))
    # The same notes as a list (its song ends on its last event, as the file's): the same
    # sound; for half a second, the same sound cut there and no tail.
    assert np.array_equal(listed.view(np.uint32), expected.view(np.uint32))
    assert timed.shape == (expected.shape[0], RATE // 2)
    assert np.array_equal(timed.view(np.uint32), expected[:, : RATE // 2].view(np.uint32))
    for note in (12000, 30000):
        assert note <= first_loud(whole, note - 4000) <= note + 16


@pytest.mark.parametrize("name", ["Kars-vst.so", "Nekobi-vst.so"])
def test_instrument_renders_a_file_and_a_list_as_quorvst_process(tmp_path, name):
    _render_and_compare(tmp_path, real(os.path.join(VST, name)))


def test_a_chain_renders_an_instrument_into_its_effects_as_quorvst_process(tmp_path):
    synth_path = real(os.path.join(VST, "Nekobi-vst.so"))
    delay_path = real(os.path.join(VST, "ZamDelay-vst.so"))
    if not os.path.exists(PROCESS):
        pytest.skip("quorvst-process is not built")
    song = midi_file(tmp_path / "song.mid", NOTES)

    def expected(*options):
        target = tmp_path / "out.wav"
        result = subprocess.run([PROCESS, "-q", "--bits", "float", "--plugin", synth_path,
                                 "--plugin", delay_path, *options, "--midi", song, str(target)],
                                capture_output=True, text=True)
        assert result.returncode == 0, result.stderr
        return read_wav(target)

    plain = expected()
    # The delay synced to the transport: its echoes follow the tempo given.
    synced = expected("--param", "Sync BPM=1", "--param", "Dry/Wet=1", "--tempo", "90")
    synth, delay = quorvst.load_plugin(synth_path), quorvst.load_plugin(delay_path)
    with synth, delay, quorvst.Chain([synth, delay]) as chain:
        whole = chain.render(song, None, RATE)
        listed = chain.render([(f / RATE, m) for f, m in NOTES], None, RATE)
        delay.parameters["Sync BPM"] = 1.0
        delay.parameters["Dry/Wet"] = 1.0
        on_beat = chain.render(song, None, RATE, tempo=90)
        with pytest.raises(ValueError, match="not an instrument"):
            with quorvst.Chain([delay, synth]) as backwards:
                backwards.render(song, None, RATE)
    assert whole.shape == plain.shape
    for out, wanted in ((whole, plain), (listed, plain), (on_beat, synced)):
        assert np.array_equal(out.view(np.uint32), wanted.view(np.uint32))
    assert not np.array_equal(synced[:, : plain.shape[1]], plain[:, : synced.shape[1]])


def test_32_bit_instrument_under_qemu(tmp_path, monkeypatch):
    root = os.path.join(SOURCE_DIR, "third_party", "i386", "root")
    path = os.path.join(root, "usr/lib/vst/Kars-vst.so")
    if not os.path.exists(path):
        pytest.skip("the i386 plug-in copies are not fetched")
    if not shutil.which("quorvst32"):
        pytest.skip("no quorvst32 built")
    monkeypatch.setenv(
        "LD_LIBRARY_PATH", "%s/usr/lib/i386-linux-gnu:%s/lib/i386-linux-gnu" % (root, root)
    )
    _render_and_compare(tmp_path, path, dict(os.environ))


def test_events_reach_the_instrument_on_their_frames(fixture_env, tmp_path):
    log = tmp_path / "calls.log"
    fixture_env(INSTRUMENT)
    os.environ["QVFIX_LOG"] = str(log)
    # Out of order in the list; two on one frame keep the list's order; a system-exclusive
    # message whole; frame 1023 is a block's last.
    events = [
        (1500 / RATE, [0xB0, 7, 127]),
        (0.0, bytes([0x90, 60, 100])),
        (1023 / RATE, [0xF0, 0x7E, 0x01, 0xF7]),
        (1500 / RATE, [0x80, 60, 0]),
    ]
    try:
        with quorvst.load_plugin(FIXTURE) as synth:
            out = synth.render(events, 2048 / RATE, RATE, block_size=1024)
    finally:
        del os.environ["QVFIX_LOG"]
    assert out.shape == (2, 2048)
    lines = [l for l in log.read_text().splitlines() if l.startswith(("event", "process"))]
    assert lines == [
        "event 0 90 3c 64",
        "event 1023 sysex f0 7e 01 f7",
        "process 1024",
        "event 476 b0 07 7f",
        "event 476 80 3c 00",
        "process 1024",
    ]


@pytest.mark.parametrize(
    "events,message",
    [
        ([(0, [0x90, 60])], "MIDI message 0"),  # short of its length
        ([(0, [0x90, 60, 100, 1])], "MIDI message 0"),  # longer
        ([(0, [0x90, 60, 100]), (0, [0xC0, 200])], "MIDI message 1"),  # a data byte >= 0x80
        ([(0, [0xF0, 1, 2])], "MIDI message 0"),  # a system-exclusive message not ended
        ([(0, [0xFF, 0x2F, 0])], "MIDI message 0"),  # a file's meta event
        ([(-0.5, [0x90, 60, 100])], "0 seconds or more"),
        ([(float("nan"), [0x90, 60, 100])], "0 seconds or more"),
        ([(0, 60, 100)], "pair"),
    ],
)
def test_refused_events(fixture_env, events, message):
    fixture_env(INSTRUMENT)
    with quorvst.load_plugin(FIXTURE) as synth:
        with pytest.raises(ValueError, match=message):
            synth.render(events, 1.0, RATE)


def test_tempo_and_time_signature_reach_the_instrument(fixture_env, tmp_path):
    log = tmp_path / "calls.log"
    fixture_env(INSTRUMENT + ";call.process=7")
    os.environ["QVFIX_LOG"] = str(log)
    events = [(0.0, [0x90, 60, 100]), (0.05, [0x80, 60, 0])]
    told = {}
    try:
        with quorvst.load_plugin(FIXTURE) as synth:
            for given in ({}, {"tempo": 90}, {"tempo": 90.5, "time_signature": (3, 4)}):
                log.write_text("")
                synth.render(events, 0.1, RATE, block_size=1024, **given)
                times = [l for l in log.read_text().splitlines() if l.startswith("host op=7")]
                assert times, log.read_text()
                words = [word for line in times for word in line.split()]
                told[tuple(given.items())] = {
                    word for word in words if word.startswith(("tempo=", "sig="))
                }
            for bad in ({"tempo": 0}, {"tempo": 1000}, {"time_signature": (3, 5)},
                        {"time_signature": "3/4"}):
                with pytest.raises(ValueError):
                    synth.render(events, 0.1, RATE, **bad)
    finally:
        del os.environ["QVFIX_LOG"]
    assert told[()] == {"tempo=120", "sig=4/4"}
    assert told[(("tempo", 90),)] == {"tempo=90", "sig=4/4"}
    assert told[(("tempo", 90.5), ("time_signature", (3, 4)))] == {"tempo=90.5", "sig=3/4"}


def test_refused_songs_and_players(fixture_env, tmp_path):
    fixture_env("audio=copy")
    bad = tmp_path / "bad.mid"
    bad.write_bytes(b"MThd\x00\x00\x00\x06\x00\x00\x00\x01\x60\x00MTrk\x00\x00\x01\x00")
    with quorvst.load_plugin(FIXTURE) as effect:
        with pytest.raises(FileNotFoundError):
            effect.render(tmp_path / "none.mid", None, RATE)
        with pytest.raises(ValueError, match="cut short"):
            effect.render(bad, None, RATE)
        with pytest.raises(ValueError, match="not an instrument"):
            effect.render([(0, [0x90, 60, 100])], 1.0, RATE)


# (plug-in, parameter set before saving): LSP keeps a chunk, 3BandEQ parameter values.
PRESET_PLUGINS = [(COMPRESSOR, "al", 0.2), (EQ, "Low", 0.9)]


@pytest.mark.parametrize("path,param,value", PRESET_PLUGINS, ids=["chunk", "values"])
@pytest.mark.parametrize("ending", [".fxp", ".fxb"])
def test_preset_round_trip(tmp_path, no_services_left, path, param, value, ending):
    real(path)
    audio = noise(2, 20000)
    preset = tmp_path / ("saved" + ending)
    with quorvst.load_plugin(path) as source:
        default = source.process(audio, RATE)
        source.parameters[param] = value
        expected = source.process(audio, RATE)
        source.save_preset(preset)
    assert not np.array_equal(default, expected)
    with quorvst.load_plugin(path) as loaded:
        loaded.load_preset(preset)
        # Every new service (each process() has one) loads what was read, file or no file.
        preset.unlink()
        assert loaded.parameters[param].value == pytest.approx(value, abs=1e-6)
        got = loaded.process(audio, RATE)
        loaded.restart()  # a new service loads it again
        again = loaded.process(audio, RATE)
    for out in (got, again):
        assert np.array_equal(out.view(np.uint32), expected.view(np.uint32))


def test_state_round_trip(no_services_left):
    audio = noise(2, 20000)
    with quorvst.load_plugin(real(COMPRESSOR)) as source:
        source.parameters["al"] = 0.2
        state = source.state
        expected = source.process(audio, RATE)
    assert isinstance(state, bytes) and state
    with quorvst.load_plugin(COMPRESSOR) as loaded:
        loaded.state = state
        assert loaded.parameters["al"].value == pytest.approx(0.2, abs=1e-6)
        got = loaded.process(audio, RATE)
        loaded.restart()
        assert loaded.state == state
    assert np.array_equal(got.view(np.uint32), expected.view(np.uint32))
    with quorvst.load_plugin(real(EQ)) as eq:
        with pytest.raises(quorvst.PluginError, match="no chunk") as raised:
            eq.state
        assert raised.value.status == 6
        with pytest.raises(quorvst.PluginError, match="does not take chunks"):
            eq.state = state


def _chunks_and_values(log):
    return [l for l in log.read_text().splitlines() if l.startswith(("chunk", "set "))]


def test_a_new_service_gets_settings_in_the_order_set(fixture_env, tmp_path):
    # A chunk, then a value: a new service gets both in that order. A parameter bank, then a
    # program chosen after loading it: a new service must end on that program, not the bank's
    # first.
    log = tmp_path / "calls.log"
    fixture_env("audio=copy;params=1;progs=2;flags=48;chunk.bytes=24")
    bank = tmp_path / "bank.fxb"
    with quorvst.load_plugin(FIXTURE) as plugin:
        plugin.program = 1
        plugin.parameters[0] = 0.25
        plugin.program = 0
        plugin.parameters[0] = 0.75
        state = plugin.get_state(program=True)
    os.environ["QVFIX_LOG"] = str(log)
    try:
        with quorvst.load_plugin(FIXTURE) as plugin:
            assert len(plugin.parameters) == 1  # its description, which probes the values
            log.write_text("")
            plugin.set_state(state, program=True)
            plugin.parameters[0] = 0.5
            live = _chunks_and_values(log)
            log.write_text("")
            plugin.restart()
            assert live[0].startswith("chunk form=1 size=24 ") and live[1:] == ["set 0 0.5"]
            assert _chunks_and_values(log) == live
            with pytest.raises(ValueError, match=".fxp or .fxb"):
                plugin.save_preset(tmp_path / "a.txt")
    finally:
        del os.environ["QVFIX_LOG"]
    fixture_env("audio=copy;params=1;progs=2")
    with quorvst.load_plugin(FIXTURE) as plugin:
        plugin.program = 1
        plugin.parameters[0] = 0.25
        plugin.program = 0
        plugin.parameters[0] = 0.75
        plugin.save_preset(bank)
    with quorvst.load_plugin(FIXTURE) as plugin:
        plugin.load_preset(bank)
        assert plugin.program == 0
        plugin.program = 1
        plugin.restart()
        assert plugin.program == 1
        out = plugin.process(noise(1, 64), RATE)  # and an engine started with a rate
        assert plugin.program == 1 and out.shape == (1, 64)


def test_parameters_by_full_name_and_in_units(no_services_left):
    # LSP names its parameters by short ids; the full names are the property labels. 3BandEQ
    # cuts "Low-Mid Freq" to "Low-Mid" in the description document.
    with quorvst.load_plugin(real(COMPRESSOR)) as compressor:
        threshold = compressor.parameters["attack threshold"]
        assert (threshold.index, threshold.name, threshold.unit) == (17, "al", "dB")
        assert threshold.property_label == "Attack threshold" and "al" in compressor.parameters
        threshold.text = "-20 dB"
        compressor.parameters["Ratio"] = "2.5"
        compressor.restart()
        assert (threshold.text, compressor.parameters["cr"].text) == ("-20.00", "2.50")
        with pytest.raises(quorvst.PluginError) as raised:
            threshold.text = "loud"
        assert raised.value.status == 6 and "al" in str(raised.value)
        with pytest.raises(KeyError):
            compressor.parameters["Attack"]
    with quorvst.load_plugin(real(EQ)) as eq:
        low_mid = eq.parameters["Low-Mid Freq"]
        assert (low_mid.index, low_mid.name, low_mid.full_name, low_mid.unit) == (
            4, "Low-Mid", "Low-Mid Freq", "Hz")
        low_mid.text = "440 Hz"
        assert low_mid.text.startswith("440.0")
