"""Rasters on disk through kep-host: one file, or many in local processes or
on a Dask cluster. Every file goes through `kep-host run --json`, so that the
reading, the masks, the georeference and the result files are kep-host's,
whatever the front end."""

from __future__ import annotations

import concurrent.futures
import dataclasses
import difflib
import functools
import json
import math
import numbers
import os
import re
import signal
import subprocess
import sys
from typing import Any, Dict, FrozenSet, Iterable, List, Optional, Sequence, Tuple, Union

import numpy

from . import _kep, _paths
from ._memory import _parameter

# Options that segment_file sets itself.
_RESERVED = {"workdir", "json", "sigma", "tau", "parent_pid"}
# The keyword arguments of each function beside kep-host's options.
_OWN_KEYWORDS = {"segment_file": ["timeout"],
                 "segment_files": ["client", "jobs", "timeout", "progress"]}
# How long a run waits for a working directory that another run holds
# (--wait-timeout), unless wait= or wait_timeout= says otherwise: a task
# retried after its worker died may start while the run it replaces, which
# ends with that worker, is still ending.
_LOCK_WAIT_SECONDS = 30
# Options naming a file of each image's own, with its name in the working
# directory as kep-host batch names it (None: kep-host's default is there).
_PER_IMAGE_FILES = {"labels": None, "preview": None, "polygons": "polygons.gpkg",
                    "stats": "stats.csv"}
# How long a run that timed out may take to stop (SIGTERM: it removes what it
# half wrote) before it is killed.
_STOP_SECONDS = 60

#: A file name as os.fspath takes it.
PathLike = Union[str, "os.PathLike[str]"]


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
    outputs: Dict[str, str] = dataclasses.field(default_factory=dict)
    error: Optional[str] = None
    summary: Dict[str, Any] = dataclasses.field(default_factory=dict)


def kep_host() -> str:
    """The kep-host executable: $KEP_HOST when set, else the one beside this
    package (the build tree's, or the installed prefix's bin/kep-host)."""
    host = os.environ.get("KEP_HOST")
    if host:
        return host
    package = os.path.dirname(os.path.abspath(__file__))
    return os.path.normpath(os.path.join(package, _paths.KEP_HOST_FROM_PACKAGE))


@functools.lru_cache(maxsize=None)
def _run_options(host: str) -> Optional[FrozenSet[str]]:
    """The long options of `kep-host run`, read from its --help as its bash
    completion reads them, with the one segment_files sets (memory_share);
    None when host does not run (the run then fails with the reason)."""
    try:
        done = subprocess.run([host, "run", "--help"], stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, check=False, timeout=60)
    except (OSError, subprocess.SubprocessError):
        return None
    options = set(re.findall(r"^\s+(?:-\w+,)?--([a-z][a-z0-9-]*)", done.stdout, re.M))
    return frozenset(options | {"memory-share"}) if done.returncode == 0 and options else None


def _check_option(function: str, name: str) -> None:
    """Refuses (TypeError) a keyword that is no option of `kep-host run`, as
    Python refuses an unexpected keyword argument, or one set here."""
    if name in _RESERVED:
        raise TypeError(f"{name} is not an option here: {function} sets it itself")
    known = _run_options(kep_host())
    flag = name.replace("_", "-")
    if known is None or flag in known:
        return
    names = sorted(option.replace("-", "_") for option in known) + _OWN_KEYWORDS[function]
    close = difflib.get_close_matches(name, names, n=3)
    hint = f" (did you mean {' or '.join(close)}?)" if close else ""
    raise TypeError(f"{function}() got an unexpected keyword argument {name!r}: `kep-host run` "
                    f"has no option --{flag}{hint}")


def _option_arguments(options: Dict[str, Any], function: str = "segment_file") -> List[str]:
    """kep-host options from keyword arguments: polygons='x.gpkg' gives
    --polygons x.gpkg, no_mask=True gives --no-mask (False or None: left out),
    a list, tuple, range or NumPy array is joined with commas (bands=[1, 2, 3]
    or bands=range(1, 4) gives --bands 1,2,3). A name that is no option of
    `kep-host run` raises TypeError."""
    arguments = []
    for name, value in options.items():
        _check_option(function, name)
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


def _native(value: Any) -> Any:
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


def _with_lock_wait(options: Dict[str, Any]) -> Dict[str, Any]:
    """options, with the bounded wait for a working directory in use unless
    they say how to wait."""
    if options.get("wait") is not None or options.get("wait_timeout") is not None:
        return options
    return {**options, "wait_timeout": _LOCK_WAIT_SECONDS}


def _last_line(text: str) -> str:
    """The last line kep-host printed (a name in it as os.fsdecode gives it)."""
    lines = [line for line in str(_native(text)).splitlines() if line.strip()]
    return lines[-1].strip() if lines else ""


def _timeout(timeout: Optional[float]) -> Optional[float]:
    """timeout (seconds, more than 0) checked, or None for none."""
    if timeout is None:
        return None
    reason = f"timeout must be None or a number of seconds above 0, not {timeout!r}"
    if isinstance(timeout, (bool, numpy.bool_)) or not isinstance(timeout, numbers.Real):
        raise TypeError(reason)
    if not (math.isfinite(timeout) and timeout > 0):
        raise ValueError(reason)
    return float(timeout)


def _communicate(process: "subprocess.Popen[str]", timeout: Optional[float]) -> Tuple[str, str, bool]:
    """The run's standard output and error, and whether it timed out: then it
    is stopped as on an interrupt (SIGTERM: it removes what it half wrote and
    leaves the earlier run's files), killed only if it does not stop."""
    try:
        out, err = process.communicate(timeout=timeout)
        return out, err, False
    except subprocess.TimeoutExpired:
        process.send_signal(signal.SIGTERM)
        try:
            out, err = process.communicate(timeout=_STOP_SECONDS)
        except subprocess.TimeoutExpired:
            process.kill()
            out, err = process.communicate()
        return out, err, True


def _run_host(path: str, out_dir: str, sigma: int, tau: int, arguments: List[str],
              timeout: Optional[float] = None) -> FileResult:
    host = kep_host()
    # A name that starts with "-" would be read as an option.
    image = os.path.join(".", path) if path.startswith("-") else path
    # kep-host ends with this process (--parent-pid): a worker killed
    # outright leaves no run behind to hold out_dir and write into it.
    command = [host, "run", image, "--json", "--workdir", out_dir, "--sigma", str(sigma),
               "--tau", str(tau), "--parent-pid", str(os.getpid()), *arguments]
    try:
        process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, encoding="utf-8",
                                   errors="surrogateescape")
    except OSError as e:
        return FileResult(path, False, error=f"cannot run {host} (set KEP_HOST): {e.strerror}")
    with process:
        stdout, stderr, timed_out = _communicate(process, timeout)
    try:
        summary = _native(json.loads(stdout))
    except ValueError:
        summary = None
    if timed_out:
        # As kep-host batch reports a run past its --timeout.
        return FileResult(path, False, error=f"timed out after {timeout:g} s",
                          summary=summary if isinstance(summary, dict) else {})
    if not isinstance(summary, dict):
        reason = _last_line(stderr) or f"kep-host exited with status {process.returncode}"
        return FileResult(path, False, error=reason)
    ok = summary.get("ok") is True and process.returncode == 0
    error = None
    if not ok:
        error = (summary.get("error") or _last_line(stderr) or
                 f"kep-host exited with status {process.returncode}")
    return FileResult(path, ok, regions=summary.get("regions"), seconds=summary.get("seconds"),
                      outputs=summary.get("outputs") or {}, error=error, summary=summary)


def segment_file(path: PathLike, out_dir: PathLike, sigma: float = 6, tau: float = 2, *,
                 timeout: Optional[float] = None, **options: Any) -> FileResult:
    """Segment one raster as `kep-host run` does, in the working directory out_dir.

    GDAL reads it, its mask (nodata value, alpha or mask band) is applied as
    kep-host applies it, and the plug-in's files, preview.png and labels.tif
    (with the input's georeference) are written in out_dir.

    Parameters
    ----------
    path : str or os.PathLike
        Any raster GDAL reads, or a GDAL name (/vsizip/..., a subdataset).
    out_dir : str or os.PathLike
        The run's working directory. Relative names (out_dir, polygons=...)
        are taken from os.getcwd(), as kep-host takes them from its current
        directory; the record names every file by its absolute path.
    sigma, tau : int or float, optional
        Whole numbers from -999 to 9999 (defaults 6 and 2).
    timeout : float, optional
        Seconds the run may take; a run that takes longer is stopped as on an
        interrupt (the earlier run's files stay as they were) and reported as
        timed out. Default: no limit.
    **options
        `kep-host run` options (``kep-host run --help`` lists them):
        ``polygons="x.gpkg"`` gives ``--polygons x.gpkg``, ``no_mask=True``
        gives ``--no-mask`` (False or None: left out), ``bands=[1, 2, 3]``
        gives ``--bands 1,2,3``. kep-host waits up to 30 s for a working
        directory that another run holds (``wait=True``: as long as it takes;
        ``wait_timeout=SECONDS``: so long; ``wait=False``: not at all). As
        with kep-host, naming a file (labels, preview, polygons, stats) keeps
        the plug-in's files only with ``plugin_files=True``.

    Returns
    -------
    FileResult
        A raster that cannot be segmented is reported in it (``ok`` False,
        ``error`` the reason), never raised.

    Raises
    ------
    TypeError
        For a keyword that is no `kep-host run` option (a misspelt one), or
        one this function sets itself (workdir, json, parent_pid).
    ValueError
        For sigma, tau or timeout out of range.

    Notes
    -----
    kep-host ends if this process does (``--parent-pid``).

    Examples
    --------
    >>> record = kep.segment_file("scene.tif", "out/scene", tau=4,
    ...                           polygons="out/scene/regions.gpkg")  # doctest: +SKIP
    >>> record.ok, record.regions, record.outputs["labels"]          # doctest: +SKIP
    (True, 30694, '/home/me/out/scene/labels.tif')
    """
    sigma, tau, timeout = _parameter("sigma", sigma), _parameter("tau", tau), _timeout(timeout)
    arguments = _option_arguments(_with_lock_wait(options))
    return _run_host(os.fspath(path), os.fspath(out_dir), sigma, tau, arguments, timeout)


def _absolute_input(path: str) -> str:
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


# One image's run: (path, workdir, sigma, tau, arguments, timeout).
_Job = Tuple[str, str, int, int, List[str], Optional[float]]


def _segment_task(job: _Job) -> FileResult:
    """One image on a worker."""
    return _run_host(*job)


def _outcome(path: str, future: Any) -> FileResult:
    try:
        result: FileResult = future.result()
        return result
    except Exception as e:  # a task that died with its worker, or could not run
        return FileResult(path, False, error=f"the task failed: {type(e).__name__}: {e}")


def _show_progress(futures: "Sequence[concurrent.futures.Future[FileResult]]") -> None:
    """A plain progress bar on standard error while the futures finish."""
    total, width = len(futures), 30

    def draw(done: int) -> None:
        filled = width * done // max(total, 1)
        sys.stderr.write(f"\rsegment_files [{'#' * filled}{'.' * (width - filled)}] "
                         f"{done}/{total} images")
        sys.stderr.flush()

    draw(0)
    for done, _ in enumerate(concurrent.futures.as_completed(futures), 1):
        draw(done)
    sys.stderr.write("\n")


def _workdir_names(paths: List[str]) -> List[str]:
    """One working directory name per image, kep-host batch's own."""
    return [os.fsdecode(name) for name in _kep.workdir_names([os.fsencode(p) for p in paths])]


def _policy(jobs: Optional[int], count: int) -> Tuple[int, int, int]:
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


def segment_files(paths: Iterable[PathLike], out_dir: PathLike, sigma: float = 6,
                  tau: float = 2, *, client: Any = None, jobs: Optional[int] = None,
                  timeout: Optional[float] = None, progress: bool = False,
                  **options: Any) -> List[FileResult]:
    """Segment many rasters as `segment_file` does, each in a subfolder of out_dir.

    Each image's working directory is named after its stem (numbered when
    two clash), as ``kep-host batch`` names them.

    Parameters
    ----------
    paths : iterable of str or os.PathLike
        The rasters (a list: one path alone raises TypeError).
    out_dir : str or os.PathLike
        The folder of the images' working directories.
    sigma, tau : int or float, optional
        Whole numbers from -999 to 9999 (defaults 6 and 2).
    client : dask.distributed.Client, optional
        Run each image as one task on that cluster's workers, which need this
        package and kep-host (or KEP_HOST) and must see the paths and out_dir
        on a shared filesystem (paths are made absolute here, the file inside
        /vsizip/ and subdataset names too). Each run takes ``threads=``
        threads, or kep-host's default (KEP_THREADS, else every core its
        worker may use). A worker that dies takes its kep-host run with it,
        so the task that Dask retries elsewhere finds the working directory
        free. Default: local kep-host processes.
    jobs : int, optional
        Local runs at once (default: one per usable CPU), sharing the cores
        and the memory between them as kep-host batch does (unless
        ``threads=`` or KEP_THREADS says otherwise).
    timeout : float, optional
        Seconds each run may take, as ``kep-host batch --timeout``: a run
        that takes longer is stopped and reported as timed out; the others
        go on.
    progress : bool, optional
        Show a progress bar on standard error: Dask's own with a client, a
        plain one otherwise.
    **options
        `kep-host run` options, as for `segment_file` (relative names taken
        from os.getcwd()). Options naming an image's own file take True,
        which gives each image its file in its working directory under
        kep-host batch's name (``polygons=True``:
        ``out_dir/<stem>/polygons.gpkg``, ``stats=True``: ``stats.csv``;
        labels and preview are there by default).

    Returns
    -------
    list of FileResult
        One per path, in order; failures are in the records, never raised.

    Raises
    ------
    TypeError
        For a single path, a client that is no Dask client, or a keyword
        that is no `kep-host run` option.
    ValueError
        For sigma, tau, jobs or timeout out of range, or a name for an
        image's own file (one file for every image: give True).

    Examples
    --------
    >>> from dask.distributed import Client                        # doctest: +SKIP
    >>> records = kep.segment_files(sorted(glob.glob("scenes/*.tif")), "out",
    ...                             client=Client(), progress=True)  # doctest: +SKIP
    >>> [(r.path, r.error) for r in records if not r.ok]            # doctest: +SKIP
    []
    """
    # A str is iterable too: its characters would each become a run.
    if isinstance(paths, (str, bytes, os.PathLike)):
        raise TypeError(f"paths must be a list of paths, not the one path {paths!r} "
                        "(segment_file takes one)")
    if client is not None and not callable(getattr(client, "map", None)):
        raise TypeError("client must be a dask.distributed.Client (e.g. Client(address)), "
                        f"not {client!r}")
    files: List[str] = [os.fspath(p) for p in paths]
    out_dir = os.path.abspath(os.fspath(out_dir))
    sigma, tau, timeout = _parameter("sigma", sigma), _parameter("tau", tau), _timeout(timeout)
    workers, threads, memory_share = _policy(jobs, len(files))
    if client is None:
        options = {"memory_share": memory_share, **options}
        if options.get("threads") in (None, "auto") and not os.environ.get("KEP_THREADS"):
            options["threads"] = threads
    # Each image's own files go into its working directory, under batch's
    # names: one name for all would be one file that every run replaces.
    own_files: Dict[str, str] = {}
    for name, file in _PER_IMAGE_FILES.items():
        if isinstance(options.get(name), (str, bytes, os.PathLike)):
            raise ValueError(f"{name}={options[name]!r} would be one file for every image: "
                             f"give {name}=True for each image's own, in its working directory")
        if options.get(name) is True:
            del options[name]
            if file:
                own_files[name] = file
    arguments = _option_arguments(_with_lock_wait(options), "segment_files")
    job_list: List[_Job] = []
    for path, name in zip(files, _workdir_names(files)):
        workdir = os.path.join(out_dir, name)
        own = {option: os.path.join(workdir, file) for option, file in own_files.items()}
        job_list.append((_absolute_input(path), workdir, sigma, tau,
                         arguments + _option_arguments(own), timeout))
    if client is None:
        # Each job is a kep-host process: threads here only wait for them.
        with concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool:
            futures = [pool.submit(_segment_task, job) for job in job_list]
            if progress:
                _show_progress(futures)
            records = [_outcome(p, f) for p, f in zip(files, futures)]
    else:
        futures = client.map(_segment_task, job_list, pure=False)
        if progress:
            from distributed import progress as dask_progress
            dask_progress(futures)
        records = [_outcome(p, f) for p, f in zip(files, futures)]
    for path, record in zip(files, records):
        record.path = path
    return records
