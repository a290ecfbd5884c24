"""A bag of files rendered through a chain on a local Dask cluster of two worker processes:
a plug-in that crashes on one file fails that task only."""

import os

import numpy as np
import pytest

from conftest import FIXTURE, FIXTURE_MAIN, noise

distributed = pytest.importorskip("distributed")
import dask.bag as db  # noqa: E402

RATE = 48000


def render_file(path):
    # Runs on a worker: each task loads its own plug-ins, as on a real cluster.
    import numpy
    import quorvst

    audio = numpy.load(path)
    with quorvst.load_plugin(FIXTURE) as a, quorvst.load_plugin(FIXTURE_MAIN) as b:
        with quorvst.Chain([a, b]) as chain:
            out = chain.process(audio, RATE, block_size=1024)
    target = path[: -len(".npy")] + ".out.npy"
    numpy.save(target, out)
    return target


def test_a_bag_of_files_on_two_workers(tmp_path, monkeypatch):
    # The second plug-in crashes in its fifth block: only the long file reaches it.
    monkeypatch.setenv("QVFIX", "audio=copy;gain=2;crash.block@fixture_main.so=5")
    files = []
    for k, frames in enumerate([3000, 4000, 9000, 2000]):
        path = str(tmp_path / ("take%d.npy" % k))
        np.save(path, noise(2, frames, seed=k))
        files.append(path)
    crashing = files[2]
    with distributed.LocalCluster(
        n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None
    ) as cluster, distributed.Client(cluster) as client:
        assert len(client.scheduler_info()["workers"]) == 2
        futures = client.compute(db.from_sequence(files, npartitions=4).map(render_file).to_delayed())
        results = {}
        for path, future in zip(files, futures):
            try:
                results[path] = future.result()
            except Exception as error:  # the worker's exception, unpickled here
                results[path] = error
    import quorvst

    error = results.pop(crashing)
    assert isinstance(error, quorvst.PluginCrashed), repr(error)
    assert error.plugin == FIXTURE_MAIN and error.signal == 11
    for path, result in results.items():
        assert result == [path[: -len(".npy")] + ".out.npy"]
        assert np.array_equal(np.load(result[0]), np.load(path) * np.float32(4))
    assert not os.path.exists(crashing[: -len(".npy")] + ".out.npy")
