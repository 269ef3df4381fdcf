"""How kep.segment_dask scales over the workers of a Dask cluster.

The 20-megapixel photograph of the other benchmarks (the shipped 320 x 240
sample tiled to 5000 x 4000, every other tile mirrored) at sigma 6, tau 2,
segmented by tiles on a LocalCluster of 1, 2 and 4 single-threaded worker
processes on 127.0.0.1, against kep.segment on one thread and on as many
threads as workers: the labels held by the workers (persisted) and
gathered into this process (computed). Each figure is the least of
--rounds runs (the cluster started beforehand, the scene's chunks already on the workers, every other
task forgotten between rounds); the labels are checked against
kep.segment's.

    PYTHONPATH=build/python /usr/bin/python3 bench/bench_dask.py [--workers 1 2 4]

With --scene FILE, kep.segment_scene instead, on the photograph written as a
tiled three-band Byte GeoTIFF at FILE (unless it is there) of --width x
--height, by tiles of --tile: for each number of workers, in a process of
its own on a fresh cluster, the wall time, the caller's peak resident size
and each worker's (ru_maxrss, read inside the workers), the workers' before
the run beside them. --keep DIR leaves each run's labels there.
"""

import argparse
import json
import logging
import os
import resource
import subprocess
import sys
import tempfile
import time

import numpy


def photograph(width, height):
    """The sample mirror-tiled to width x height, (H, W, 3) uint8."""
    from osgeo import gdal

    sample = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "samples", "scene.ppm")
    picture = gdal.Open(sample).ReadAsArray().transpose(1, 2, 0)
    h, w = picture.shape[:2]

    def fold(n, size):
        x = numpy.arange(n)
        return numpy.where((x // size) % 2 == 0, x % size, size - 1 - x % size)

    return numpy.ascontiguousarray(picture[fold(height, h)][:, fold(width, w)])


def least(call, rounds, settle=lambda: None):
    """The least wall time of rounds calls, and the last result; settle()
    after each call, outside the time."""
    best, result = float("inf"), None
    for _ in range(rounds):
        start = time.perf_counter()
        result = call()
        best = min(best, time.perf_counter() - start)
        settle()
    return best, result


def held_tasks(client):
    """The number of tasks the scheduler knows."""
    return client.run_on_scheduler(lambda dask_scheduler: len(dask_scheduler.tasks))


def forgotten(client, held):
    """Waits until the scheduler has forgotten a computation's tasks, down to
    held: the next round must compute them again, not find them kept."""
    while held_tasks(client) > held:
        time.sleep(0.05)


def write_scene(path, width, height):
    """The photograph as a tiled three-band Byte GeoTIFF at path, unless it
    is there."""
    from osgeo import gdal

    if os.path.exists(path):
        return
    gdal.UseExceptions()
    image = photograph(width, height)
    part = path + ".part"
    out = gdal.GetDriverByName("GTiff").Create(part, width, height, 3, gdal.GDT_Byte,
                                               ["TILED=YES", "BIGTIFF=IF_SAFER"])
    for b in range(3):
        out.GetRasterBand(b + 1).WriteArray(image[:, :, b])
    out = None
    os.replace(part, path)


def peak_mib():
    """This process's peak resident size, MiB."""
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def one_scene_run(options):
    """segment_scene on a fresh cluster of options.one workers: a JSON line of
    the seconds and peaks."""
    import distributed

    import kep

    with tempfile.TemporaryDirectory() as scratch, distributed.LocalCluster(
            n_workers=options.one, threads_per_worker=1, processes=True, host="127.0.0.1",
            dashboard_address="127.0.0.1:0", local_directory=scratch,
            silence_logs=logging.ERROR) as cluster, distributed.Client(cluster) as client:
        before = sorted(client.run(peak_mib).values())
        out = os.path.join(options.keep or scratch, f"labels-{options.one}.tif")
        start = time.perf_counter()
        kep.segment_scene(options.scene, out, 6, 2, client=client, tile=options.tile,
                          overwrite=True)
        seconds = time.perf_counter() - start
        workers = sorted(client.run(peak_mib).values())
    print(json.dumps({"seconds": seconds, "caller": peak_mib(), "workers": workers,
                      "before": before}), flush=True)
    return 0


def scene_runs(options):
    write_scene(options.scene, options.width, options.height)
    print(f"segment_scene, {options.width} x {options.height} x 3, sigma 6, tau 2, tiles of "
          f"{options.tile}, single-threaded workers", flush=True)
    for workers in options.workers:
        done = subprocess.run([sys.executable, __file__, "--scene", options.scene, "--tile",
                               str(options.tile), "--one", str(workers)] +
                              (["--keep", options.keep] if options.keep else []),
                              check=True, stdout=subprocess.PIPE, text=True)
        run = json.loads(done.stdout.splitlines()[-1])
        print(f"{workers} worker{'s' if workers > 1 else ''}: {run['seconds']:.1f} s, caller "
              f"{run['caller']:.0f} MiB, workers {', '.join(f'{w:.0f}' for w in run['workers'])}"
              f" MiB (before the run {', '.join(f'{w:.0f}' for w in run['before'])})", flush=True)
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--width", type=int, default=5000)
    parser.add_argument("--height", type=int, default=4000)
    parser.add_argument("--tile", type=int, default=512)
    parser.add_argument("--workers", type=int, nargs="+", default=[1, 2, 4])
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--scene")
    parser.add_argument("--keep")
    parser.add_argument("--one", type=int, help=argparse.SUPPRESS)
    options = parser.parse_args()
    if options.scene and options.one:
        return one_scene_run(options)
    if options.scene:
        return scene_runs(options)

    import dask.array as da
    import distributed

    import kep

    image = photograph(options.width, options.height)
    print(f"{options.width} x {options.height} x 3, sigma 6, tau 2, tiles of {options.tile}")
    whole = {}
    for threads in sorted(set([1] + options.workers)):
        seconds, whole[threads] = least(lambda: kep.segment(image, 6, 2, threads=threads),
                                        options.rounds)
        print(f"kep.segment, {threads} thread{'s' if threads > 1 else ''}: {seconds:.2f} s",
              flush=True)
    expected = whole[1]
    for workers in options.workers:
        with tempfile.TemporaryDirectory() as scratch, distributed.LocalCluster(
                n_workers=workers, threads_per_worker=1, processes=True, host="127.0.0.1",
                dashboard_address="127.0.0.1:0", local_directory=scratch,
                silence_logs=logging.ERROR) as cluster, distributed.Client(cluster) as client:
            scene = client.persist(da.from_array(image, chunks=(options.tile, options.tile, 3)))
            distributed.wait(scene)
            held = held_tasks(client)
            labels = kep.segment_dask(scene, 6, 2)

            def on_the_workers():
                distributed.wait(client.persist(labels))  # then let go, to be forgotten

            kept_seconds, _ = least(on_the_workers, options.rounds, lambda: forgotten(client, held))
            seconds, got = least(lambda: client.compute(labels).result(), options.rounds,
                                 lambda: forgotten(client, held))
            same = numpy.array_equal(got, expected)
            print(f"segment_dask, {workers} worker{'s' if workers > 1 else ''}: {kept_seconds:.2f} s"
                  f" to the labels on the workers, {seconds:.2f} s gathered here"
                  f" ({'the labels of kep.segment' if same else 'LABELS DIFFER'})", flush=True)
            if not same:
                return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
