"""Rasters on disk through kep-host: one file, or many in local processes or
on a Dask cluster. Every file goes through `kep-host run --json`, so that the
reading, the masks, the georeference and the result files are kep-host's,
whatever the front end."""

import concurrent.futures
import dataclasses
import json
import numbers
import os
import re
import subprocess
from typing import Optional

import numpy

from . import _kep, _paths
from ._memory import _parameter

# Options that segment_file sets itself.
_RESERVED = {"workdir", "json", "sigma", "tau", "parent_pid"}
# How long a run waits for a working directory that another run holds
# (--wait-timeout), unless wait= or wait_timeout= says otherwise: a task
# retried after its worker died may start while the run it replaces, which
# ends with that worker, is still ending.
_LOCK_WAIT_SECONDS = 30
# Options naming a file of each image's own, with its name in the working
# directory as kep-host batch names it (None: kep-host's default is there).
_PER_IMAGE_FILES = {"labels": None, "preview": None, "polygons": "polygons.gpkg",
                    "stats": "stats.csv"}


@dataclasses.dataclass
class FileResult:
    """What became of one raster.

    path     the input, as given
    ok       True when kep-host segmented it and wrote its results
    regions  the number of regions (None on failure)
    seconds  the run's time as kep-host measured it
    outputs  the files the run kept, by kind, as absolute paths: workdir,
             gradient, labels_text, boundaries, mean_image, preview, labels,
             polygons, stats
    error    why it failed (None on success)
    summary  the whole JSON object kep-host printed (empty when it printed none)

    Names (and the messages that hold them) are the str os.fsdecode gives for
    their bytes, so that a name that is not UTF-8 still opens its file.
    """

    path: str
    ok: bool
    regions: Optional[int] = None
    seconds: Optional[float] = None
    outputs: dict = dataclasses.field(default_factory=dict)
    error: Optional[str] = None
    summary: dict = dataclasses.field(default_factory=dict)


def kep_host():
    """The kep-host executable: $KEP_HOST when set, else the one beside this
    package (the build tree's, or the installed prefix's bin/kep-host)."""
    host = os.environ.get("KEP_HOST")
    if host:
        return host
    package = os.path.dirname(os.path.abspath(__file__))
    return os.path.normpath(os.path.join(package, _paths.KEP_HOST_FROM_PACKAGE))


def _option_arguments(options):
    """kep-host options from keyword arguments: polygons='x.gpkg' gives
    --polygons x.gpkg, no_mask=True gives --no-mask (False or None: left out),
    a list, tuple, range or NumPy array is joined with commas (bands=[1, 2, 3]
    or bands=range(1, 4) gives --bands 1,2,3)."""
    arguments = []
    for name, value in options.items():
        if name in _RESERVED:
            raise TypeError(f"{name} is not an option here: segment_file sets it itself")
        flag = "--" + name.replace("_", "-")
        if value is True:
            arguments.append(flag)
        elif value is False or value is None:
            continue
        elif isinstance(value, (list, tuple, range, numpy.ndarray)):
            arguments += [flag, ",".join(str(v) for v in numpy.ravel(value).tolist())]
        else:
            arguments += [flag, os.fspath(value) if isinstance(value, os.PathLike) else str(value)]
    return arguments


def _native(value):
    """A value of kep-host's JSON with each string (a name, or a message that
    holds one) made the str os.fsdecode gives for its bytes. The JSON holds
    each byte of a name that is no part of a UTF-8 character as the escape
    \\udcXX, which json reads as the lone surrogate U+DC00 + byte, the str
    os.fsdecode gives under a UTF-8 filesystem encoding."""
    if isinstance(value, str):
        return os.fsdecode(value.encode("utf-8", "surrogateescape"))
    if isinstance(value, list):
        return [_native(item) for item in value]
    if isinstance(value, dict):
        return {_native(key): _native(item) for key, item in value.items()}
    return value


def _with_lock_wait(options):
    """options, with the bounded wait for a working directory in use unless
    they say how to wait."""
    if options.get("wait") is not None or options.get("wait_timeout") is not None:
        return options
    return {**options, "wait_timeout": _LOCK_WAIT_SECONDS}


def _last_line(text):
    """The last line kep-host printed (a name in it as os.fsdecode gives it)."""
    lines = [line for line in _native(text).splitlines() if line.strip()]
    return lines[-1].strip() if lines else ""


def _run_host(path, out_dir, sigma, tau, arguments):
    host = kep_host()
    # A name that starts with "-" would be read as an option.
    image = os.path.join(".", path) if path.startswith("-") else path
    # kep-host ends with this process (--parent-pid): a worker killed
    # outright leaves no run behind to hold out_dir and write into it.
    command = [host, "run", image, "--json", "--workdir", out_dir, "--sigma", str(sigma),
               "--tau", str(tau), "--parent-pid", str(os.getpid()), *arguments]
    try:
        done = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, encoding="utf-8", errors="surrogateescape",
                              check=False)
    except OSError as e:
        return FileResult(path, False, error=f"cannot run {host} (set KEP_HOST): {e.strerror}")
    try:
        summary = _native(json.loads(done.stdout))
    except ValueError:
        summary = None
    if not isinstance(summary, dict):
        reason = _last_line(done.stderr) or f"kep-host exited with status {done.returncode}"
        return FileResult(path, False, error=reason)
    ok = summary.get("ok") is True and done.returncode == 0
    error = None
    if not ok:
        error = (summary.get("error") or _last_line(done.stderr) or
                 f"kep-host exited with status {done.returncode}")
    return FileResult(path, ok, regions=summary.get("regions"), seconds=summary.get("seconds"),
                      outputs=summary.get("outputs") or {}, error=error, summary=summary)


def segment_file(path, out_dir, sigma=6, tau=2, **options):
    """Segments one raster as `kep-host run` does, in the working directory
    out_dir: GDAL reads it, masks are applied as kep-host applies them, and
    the plug-in's files, preview.png and labels.tif (georeferenced) are
    written there. Other keyword arguments become kep-host run options
    (polygons='x.gpkg' -> --polygons x.gpkg, no_mask=True -> --no-mask,
    bands=[1, 2, 3] -> --bands 1,2,3); `kep-host run --help` lists them.
    Relative names (out_dir, polygons=...) are taken from os.getcwd(), as
    kep-host takes them from its current directory; the record names every
    file by its absolute path. As with kep-host, naming a file (labels,
    preview, polygons, stats) keeps the plug-in's files only with
    plugin_files=True.

    sigma and tau are whole numbers from -999 to 9999 (else ValueError).
    kep-host ends if this process does (--parent-pid), and waits up to 30 s
    for a working directory that another run holds (wait=True: as long as
    it takes; wait_timeout=SECONDS: so long; wait=False: not at all).

    Returns a FileResult; a raster that cannot be segmented is reported in it
    (ok False, error the reason), never raised."""
    return _run_host(os.fspath(path), os.fspath(out_dir), _parameter("sigma", sigma),
                     _parameter("tau", tau), _option_arguments(_with_lock_wait(options)))


def _absolute_input(path):
    """path as any working directory reads it: a file name made absolute, and
    so the file inside GDAL's special names (/vsizip/scene.zip/a.tif,
    NETCDF:"scene.nc":var, GTIFF_DIR:2:scene.tif), which abspath alone would
    turn into a file name that does not exist."""
    if not path or os.path.exists(path):
        return os.path.abspath(path)
    if path.startswith("/vsi"):
        cut = path.find("/", 1) + 1
        rest = path[cut:] if cut else ""
        if rest and not rest.startswith(("/", "{")) and "://" not in rest:
            return path[:cut] + os.path.abspath(rest)
        return path
    quoted = re.match(r'([A-Za-z0-9_]+):"([^"]+)"(.*)$', path, re.S)
    if quoted and os.path.exists(quoted[2]):
        return f'{quoted[1]}:"{os.path.abspath(quoted[2])}"{quoted[3]}'
    parts = path.split(":")
    for i in range(1, len(parts)):
        if parts[i] and os.path.isfile(parts[i]):
            parts[i] = os.path.abspath(parts[i])
            return ":".join(parts)
    return os.path.abspath(path)


def _segment_task(job):
    """One image on a worker: job is (path, workdir, sigma, tau, arguments)."""
    return _run_host(*job)


def _outcome(path, future):
    try:
        return future.result()
    except Exception as e:  # a task that died with its worker, or could not run
        return FileResult(path, False, error=f"the task failed: {type(e).__name__}: {e}")


def _workdir_names(paths):
    """One working directory name per image, kep-host batch's own."""
    return [os.fsdecode(name) for name in _kep.workdir_names([os.fsencode(p) for p in paths])]


def _policy(jobs, count):
    """kep-host batch's policy for count images, jobs at once (None: one per
    usable CPU): (jobs, threads per run, memory share)."""
    if jobs is None:
        return _kep.batch_policy(0, count)
    reason = f"jobs must be None or a whole number from 1 up, not {jobs!r}"
    if isinstance(jobs, (bool, numpy.bool_)) or not isinstance(jobs, numbers.Integral):
        raise TypeError(reason)
    if jobs < 1:
        raise ValueError(reason)
    return _kep.batch_policy(min(int(jobs), max(count, 1)), count)


def segment_files(paths, out_dir, sigma=6, tau=2, client=None, jobs=None, **options):
    """Segments many rasters as segment_file does, each in its own subfolder
    of out_dir (named after its stem, numbered when two clash).

    With no client the images run as local kep-host processes, jobs at once
    (default: one per usable CPU), sharing the cores and the memory between
    them as kep-host batch does (unless threads= or KEP_THREADS says
    otherwise). With a dask.distributed.Client each image is one task on
    that cluster's workers, which need this package and kep-host (or
    KEP_HOST) and must see the paths and out_dir on a shared filesystem
    (paths are made absolute here, the file inside /vsizip/ and subdataset
    names too); each run takes threads= threads, or
    kep-host's default (KEP_THREADS, else every core its worker may use).
    Relative names are taken from os.getcwd(), as segment_file takes them.
    Options naming an image's own file take True, which gives each image
    its file in its working directory under kep-host batch's name
    (polygons=True: out_dir/<stem>/polygons.gpkg, stats=True: stats.csv;
    labels and preview are there by default); a name, which would be one
    file for every image, raises ValueError.
    A worker that dies takes its kep-host run with it, so the task that Dask
    retries elsewhere finds the working directory free (or waits for it, as
    segment_file says).
    Returns one FileResult per path, in order; failures are in the records,
    never raised."""
    # A str is iterable too: its characters would each become a run.
    if isinstance(paths, (str, bytes, os.PathLike)):
        raise TypeError(f"paths must be a list of paths, not the one path {paths!r} "
                        "(segment_file takes one)")
    if client is not None and not callable(getattr(client, "map", None)):
        raise TypeError("client must be a dask.distributed.Client (e.g. Client(address)), "
                        f"not {client!r}")
    paths = [os.fspath(p) for p in paths]
    out_dir = os.path.abspath(os.fspath(out_dir))
    sigma, tau = _parameter("sigma", sigma), _parameter("tau", tau)
    workers, threads, memory_share = _policy(jobs, len(paths))
    if client is None:
        options = {"memory_share": memory_share, **options}
        if options.get("threads") in (None, "auto") and not os.environ.get("KEP_THREADS"):
            options["threads"] = threads
    # Each image's own files go into its working directory, under batch's
    # names: one name for all would be one file that every run replaces.
    own_files = {}
    for name, file in _PER_IMAGE_FILES.items():
        if isinstance(options.get(name), (str, bytes, os.PathLike)):
            raise ValueError(f"{name}={options[name]!r} would be one file for every image: "
                             f"give {name}=True for each image's own, in its working directory")
        if options.get(name) is True:
            del options[name]
            if file:
                own_files[name] = file
    arguments = _option_arguments(_with_lock_wait(options))
    job_list = []
    for path, name in zip(paths, _workdir_names(paths)):
        workdir = os.path.join(out_dir, name)
        own = {option: os.path.join(workdir, file) for option, file in own_files.items()}
        job_list.append((_absolute_input(path), workdir, sigma, tau,
                         arguments + _option_arguments(own)))
    if client is None:
        # Each job is a kep-host process: threads here only wait for them.
        with concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool:
            futures = [pool.submit(_segment_task, job) for job in job_list]
            records = [_outcome(p, f) for p, f in zip(paths, futures)]
    else:
        futures = client.map(_segment_task, job_list, pure=False)
        records = [_outcome(p, f) for p, f in zip(paths, futures)]
    for path, record in zip(paths, records):
        record.path = path
    return records
