#!/usr/bin/python3
"""A seeded soak of kep-host batch: a few hundred small files, good and
hostile, through batch with runs killed at random and the batch itself
killed once, then a rerun with other parameters, then (as root) a disk that
fills mid-run. After each batch it checks that

- every file under a final name is complete and belongs to one image's one
  run: labels.tif, preview.png and the plug-in's files all have the input's
  size, the label text dump equals labels.tif, the mean image is constant over
  each region, and a result.json that says ok has the run's parameters and
  the labels' region count;
- the summary has one row per input, ok for the good ones, failed for the
  others, and the table counts them;
- no kep-host process outlives the batch;
- nothing outside the working directories changed: the input folder, a
  user's .kepler/ folder planted in a working directory, a user's file in the
  output folder.

Usage: batch_soak.py --kep-host PATH [--seed N] [--keep]. Exit status 0 when
every check holds, 1 with the failed checks listed, 77 when it cannot run
(no GDAL bindings for this interpreter)."""

import argparse
import fcntl
import hashlib
import json
import os
import random
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time

try:
    import numpy
    from osgeo import gdal
except ImportError as missing:
    print(f"batch_soak: skipped: {missing} (needs NumPy and GDAL's Python bindings)")
    sys.exit(77)

gdal.UseExceptions()

JOBS = 2
GOOD, HOSTILE = 160, 60
# A run that hangs (on a FIFO, say) is stopped rather than holding the soak
# up; none of these takes a second.
RUN_TIMEOUT = 60
PLUGIN_FILES = ("RCMG.pgm", "lineasKEP.pgm", "RCMG-cpu.pnm", "segmentacion.txt")


class Checks:
    """Failed checks, gathered so that one run shows all of them."""

    def __init__(self):
        self.failed = []

    def expect(self, condition, what):
        if not condition:
            self.failed.append(what)
            print(f"FAILED: {what}", flush=True)
        return condition


# ---- the inputs ------------------------------------------------------------

class Input:
    def __init__(self, name, good, size=None):
        self.name = name  # bytes: the file name in the input folder
        self.good = good  # whether kep-host can segment it
        self.size = size  # (width, height) of a good one


def blocky(rng, width, height, bands, top):
    """Blocks of random levels with a little noise: images with regions."""
    state = numpy.random.RandomState(rng.randrange(2**31))
    block = rng.randint(2, 6)
    levels = state.randint(0, top + 1, size=((height + block - 1) // block,
                                             (width + block - 1) // block, bands))
    image = levels.repeat(block, 0).repeat(block, 1)[:height, :width]
    noise = state.randint(-top // 40 - 1, top // 40 + 2, size=image.shape)
    return numpy.clip(image + noise, 0, top)


def pnm_bytes(data, top):
    height, width, bands = data.shape
    magic = b"P6" if bands == 3 else b"P5"
    dtype = ">u2" if top > 255 else "u1"
    return (magic + b"\n%d %d\n%d\n" % (width, height, top) +
            data.astype(dtype).tobytes())


def write_gdal(path, data, driver):
    height, width, bands = data.shape
    kind = gdal.GDT_UInt16 if data.max() > 255 else gdal.GDT_Byte
    memory = gdal.GetDriverByName("MEM").Create("", width, height, bands, kind)
    for b in range(bands):
        memory.GetRasterBand(b + 1).WriteArray(data[:, :, b])
    gdal.GetDriverByName(driver).CreateCopy(os.fsdecode(path), memory)


# Good files whose names a shell, a table, a CSV file or a folder name would
# trip over; the last ones clash once made working directory names.
ODD_NAMES = [b"with space.ppm", b"-leading-dash.ppm", b"\xc3\xa1rea \xc3\xa9t\xc3\xa9.ppm",
             b"quote'd\".ppm", b"new\nline.ppm", b"tab\there.ppm", b"colon:in.ppm",
             b"back\\slash.ppm", b"semi;colon,comma.ppm", b"glob*?[x].ppm", b".hidden.ppm",
             b".kepdir.ppm", b"..ppm", b"image.ppm", b"a.b.c.ppm", b"x" * 200 + b".ppm",
             b"latin1-\xe9\xff.ppm", b"dup.ppm", b"dup.pgm", b"dup-2.ppm", b"dup"]


def make_good(rng, folder):
    """GOOD images, the odd names among them: PNM (8 and 16 bits), PNG,
    GeoTIFF, 1 to 24 pixels a side, a tenth of them a single row or column."""
    inputs = []
    for name in ODD_NAMES + [b"good-%03d" % i for i in range(GOOD - len(ODD_NAMES))]:
        width, height = rng.randint(1, 24), rng.randint(1, 24)
        if rng.random() < 0.1:
            width, height = rng.choice([(1, rng.randint(1, 30)), (rng.randint(1, 30), 1)])
        bands = {b".ppm": 3, b".pgm": 1}.get(name[-4:], rng.choice([1, 3]))
        kind = "pnm" if not name.startswith(b"good-") else rng.choice(["pnm", "png", "tif"])
        top = rng.choice([255, 255, 65535]) if kind != "png" else 255
        data = blocky(rng, width, height, bands, top)
        if name.startswith(b"good-"):
            name += {"pnm": b".ppm" if bands == 3 else b".pgm", "png": b".png",
                     "tif": b".tif"}[kind]
        path = os.path.join(folder, name)
        if kind == "pnm":
            with open(path, "wb") as out:
                out.write(pnm_bytes(data, top))
        else:
            write_gdal(path, data, "PNG" if kind == "png" else "GTiff")
        inputs.append(Input(name, True, (width, height)))
    return inputs


HOSTILE_KINDS = ["empty", "truncated", "garbage", "png-garbage", "tiff-garbage", "huge-header",
                 "header-only", "text", "dangling-link", "fifo"]


def make_hostile(rng, folder, good):
    """HOSTILE files, of each kind in turn; truncated ones are cut from good."""
    inputs = []
    # Sources of 50 pixels or more: a PNM cut by up to 40 bytes keeps its header.
    sources = [open(os.path.join(folder, item.name), "rb").read() for item in good
               if item.size[0] * item.size[1] >= 50][:40]
    for i in range(HOSTILE):
        kind = HOSTILE_KINDS[i % len(HOSTILE_KINDS)]
        name = b"bad-%03d-%s%s" % (i, kind.encode(), rng.choice([b".ppm", b".png", b".tif", b""]))
        path = os.path.join(folder, name)
        noise = bytes(rng.randrange(256) for _ in range(rng.randint(1, 600)))
        source = rng.choice(sources)
        if kind == "dangling-link":
            os.symlink(b"nowhere-" + name, path)
        elif kind == "fifo":
            os.mkfifo(path)
        else:
            content = {
                "empty": b"",
                # A PNM a few bytes short; another format cut in half.
                "truncated": source[:len(source) - rng.randint(1, 40)]
                             if source.startswith(b"P") else source[:len(source) // 2],
                "garbage": noise,
                "png-garbage": b"\x89PNG\r\n\x1a\n" + noise,
                "tiff-garbage": b"II*\x00" + noise,
                "huge-header": b"P6\n99999 99999\n255\n" + noise,
                "header-only": b"P5\n12 12\n255\n",
                "text": b"not an image\n" * rng.randint(1, 9),
            }[kind]
            with open(path, "wb") as out:
                out.write(content)
        inputs.append(Input(name, False))
    return inputs


def make_inputs(rng, folder):
    """The good and hostile files, in an order of the seed's."""
    good = make_good(rng, folder)
    inputs = good + make_hostile(rng, folder, good)
    rng.shuffle(inputs)
    return inputs


def workdir_names(inputs):
    """The working directory of each input, named as kep-host batch names
    them: the stem cleaned, numbered when two clash, in the order given."""
    names, taken = [], set()
    for item in inputs:
        base = item.name
        dot = base.rfind(b".")
        stem = base[:dot] if dot > 0 else base
        stem = bytes(b"_"[0] if c in b":/\\" or c < 0x20 else c for c in stem)
        if stem in (b"", b".", b".."):
            stem = b"image"
        name, n = stem, 2
        while name in taken:
            name, n = stem + b"-%d" % n, n + 1
        taken.add(name)
        names.append(name)
    return names


# ---- what the runs leave ---------------------------------------------------

def read_pnm(path):
    """(width, height, channels, samples) of a complete PNM file; raises
    ValueError for an incomplete or malformed one."""
    with open(path, "rb") as file:
        content = file.read()
    fields, at = [], 2
    if content[:2] not in (b"P5", b"P6"):
        raise ValueError("not a binary PNM")
    while len(fields) < 3:
        while at < len(content) and content[at:at + 1].isspace():
            at += 1
        if content[at:at + 1] == b"#":
            at = content.index(b"\n", at) + 1
            continue
        start = at
        while at < len(content) and content[at:at + 1].isdigit():
            at += 1
        if start == at:
            raise ValueError("a malformed header")
        fields.append(int(content[start:at]))
    width, height, top = fields
    channels = 3 if content[:2] == b"P6" else 1
    size = 2 if top > 255 else 1
    data = content[at + 1:]
    if len(data) != width * height * channels * size:
        raise ValueError(f"{len(data)} bytes of samples for {width} x {height} x {channels}")
    samples = numpy.frombuffer(data, ">u2" if size == 2 else "u1")
    return width, height, channels, samples.reshape(height, width, channels)


def read_gdal(path):
    """A raster file's samples through GDAL, read from its bytes (the path
    may not be UTF-8, which GDAL's bindings refuse)."""
    with open(path, "rb") as file:
        content = file.read()
    memory = "/vsimem/batch_soak" + os.path.splitext(os.fsdecode(path))[1]
    gdal.FileFromMemBuffer(memory, content)
    try:
        return gdal.Open(memory).ReadAsArray()
    finally:
        gdal.Unlink(memory)


def read_label_text(path):
    with open(path, "rb") as file:
        lines = file.read().decode().splitlines()
    rows = [[int(v) for v in line.split()] for line in lines]
    if not rows or len({len(row) for row in rows}) != 1:
        raise ValueError("rows of different lengths")
    return numpy.array(rows)


def constant_per_label(labels, image):
    flat = labels.ravel()
    order = numpy.argsort(flat, kind="stable")
    sorted_labels = flat[order]
    values = image.reshape(flat.size, -1)[order]
    starts = numpy.r_[0, numpy.flatnonzero(numpy.diff(sorted_labels)) + 1]
    first = numpy.repeat(values[starts], numpy.diff(numpy.r_[starts, flat.size]), axis=0)
    return bool((values == first).all())


class ResultSet:
    """What a working directory holds under final names, read: the size of
    each file by name, the labels (labels.tif), the label text, the mean
    image, result.json; and what could not be read."""

    def __init__(self, workdir):
        self.sizes, self.broken = {}, []
        self.labels = self.text = self.mean = self.result = None
        output = os.path.join(workdir, b"plugins", b"output")
        for name in PLUGIN_FILES:
            self._read(name, os.path.join(output, name.encode()))
        for name in ("labels.tif", "preview.png", "result.json"):
            self._read(name, os.path.join(workdir, name.encode()))

    def _read(self, name, path):
        if not os.path.lexists(path):
            return
        try:
            if name == "result.json":
                with open(path, "rb") as file:
                    self.result = json.load(file)
                return
            if name == "segmentacion.txt":
                self.text = read_label_text(path)
                self.sizes[name] = (self.text.shape[1], self.text.shape[0])
            elif name.endswith((".pgm", ".pnm")):
                width, height, _, samples = read_pnm(path)
                self.sizes[name] = (width, height)
                if name == "RCMG-cpu.pnm":
                    self.mean = samples
            else:
                raster = read_gdal(path)
                self.sizes[name] = (raster.shape[-1], raster.shape[-2])
                if name == "labels.tif":
                    self.labels = raster
        except (OSError, ValueError, RuntimeError) as e:
            self.broken.append(f"{name} is incomplete: {e}")


def check_workdir(checks, workdir, item, sigma=None):
    """The files under final names in one working directory: complete, the
    input's size, and one run's. With sigma, the last run must have
    succeeded with that sigma (a rerun to completion)."""
    found = ResultSet(workdir)
    label = f"{os.fsdecode(workdir)!r}"
    result = found.result
    # A run that failed says why, which tells what left a mixed set.
    if result is not None and not result.get("ok"):
        label += f" (its last run failed: {result.get('error')})"
    for problem in found.broken:
        checks.expect(False, f"{label}: {problem}")
    if item.good:
        for name, size in found.sizes.items():
            checks.expect(size == item.size, f"{label}: {name} is {size}, the input {item.size}")
    else:
        checks.expect(not found.sizes, f"{label}: results for an input that cannot be "
                      f"segmented: {sorted(found.sizes)}")
    labels = found.labels
    if labels is not None and found.text is not None and labels.shape == found.text.shape:
        checks.expect((labels == found.text).all(),
                      f"{label}: segmentacion.txt and labels.tif differ")
    if labels is not None and found.mean is not None and labels.shape == found.mean.shape[:2]:
        checks.expect(constant_per_label(labels, found.mean),
                      f"{label}: RCMG-cpu.pnm is not one value over each region of labels.tif")
    if result is not None and result.get("ok"):
        checks.expect(result.get("input") == os.fsdecode(b"in/" + item.name) and
                      (result.get("width"), result.get("height")) == item.size,
                      f"{label}: result.json is another image's: {result.get('input')!r}, "
                      f"{result.get('width')} x {result.get('height')}")
        if labels is not None:
            checks.expect(result.get("regions") == len(numpy.unique(labels)),
                          f"{label}: result.json's {result.get('regions')} regions, "
                          f"labels.tif's {len(numpy.unique(labels))}")
    if sigma is not None and item.good:
        checks.expect(result is not None and result.get("ok") and result.get("sigma") == sigma,
                      f"{label}: no successful result.json with sigma {sigma}: {result}")
        missing = set(("labels.tif", "preview.png") + PLUGIN_FILES) - set(found.sizes)
        checks.expect(not missing, f"{label}: {sorted(missing)} missing after a successful run")


def leftovers(top, planted):
    """Temporary files and folders under top (recursively), the planted
    folders aside."""
    found = []
    for root, dirs, files in os.walk(top):
        dirs[:] = [d for d in dirs if os.path.join(root, d) not in planted]
        for name in dirs + files:
            if name.endswith(b".part") or name.startswith(b".kep"):
                if os.path.join(root, name) not in planted and root != top:
                    found.append(os.path.join(root, name))
    return found


def tree_digest(top):
    """A digest of a folder: every name, its kind and mode, and its bytes
    or link target."""
    digest = hashlib.sha256()
    for root, dirs, files in os.walk(top):
        dirs.sort()
        for name in sorted(dirs + files):
            path = os.path.join(root, name)
            info = os.lstat(path)
            digest.update(os.path.relpath(path, top) + b"\0%o\0" % info.st_mode)
            if stat.S_ISLNK(info.st_mode):
                digest.update(os.readlink(path))
            elif stat.S_ISREG(info.st_mode):
                with open(path, "rb") as file:
                    digest.update(file.read())
    return digest.hexdigest()


class Process:
    def __init__(self, pid, state, parent, cwd, command):
        self.pid, self.state, self.parent, self.cwd, self.command = (
            pid, state, parent, cwd, command)


def processes():
    """The live processes (not zombies) as /proc tells them, this one aside."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open(f"/proc/{entry}/stat", "rb") as file:
                fields = file.read().rsplit(b")", 1)[1].split()
            with open(f"/proc/{entry}/cmdline", "rb") as file:
                command = file.read()
            cwd = os.readlink(f"/proc/{entry}/cwd".encode())
        except OSError:
            continue
        if fields[0] != b"Z":
            found.append(Process(int(entry), fields[0], int(fields[1]), cwd, command))
    return found


def live_processes(scratch):
    """The processes working in the scratch folder: pid and command line."""
    return [(p.pid, p.command.replace(b"\0", b" ")[:200]) for p in processes()
            if p.cwd == scratch or p.cwd.startswith(scratch + b"/")]


# ---- the batches -----------------------------------------------------------

def done_since(out, since):
    """The working directories under out whose result.json was written after since."""
    count = 0
    for name in os.listdir(out):
        try:
            count += os.stat(os.path.join(out, name, b"result.json")).st_mtime_ns > since
        except OSError:
            pass
    return count


class Soak:
    def __init__(self, kep_host, scratch, seed):
        self.kep_host = kep_host
        self.scratch = scratch
        self.rng = random.Random(seed)
        self.checks = Checks()

    def command(self, paths, out, sigma, summary, *options):
        return [self.kep_host, "batch", "--out", out, "-j", str(JOBS), "--sigma", str(sigma),
                "--tau", "3", "--timeout", str(RUN_TIMEOUT), "--summary", summary, "-q",
                *options, "--", *paths]

    def no_survivors(self, within):
        deadline = time.monotonic() + within
        while live_processes(self.scratch) and time.monotonic() < deadline:
            time.sleep(0.02)
        survivors = live_processes(self.scratch)
        self.checks.expect(not survivors, f"processes outlived the batch: {survivors}")

    def killed_batch(self, command, out, inputs, held):
        """Runs the batch, killing its runs at random (SIGKILL or SIGTERM) and
        the batch itself (SIGKILL) once about a third of the images are done
        and the run of working directory held, whose lock this process holds,
        is waiting for it (--wait): a run that would live on."""
        since = time.time_ns()
        batch = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
        kills, waiting = 0, False
        while batch.poll() is None:
            time.sleep(self.rng.uniform(0.005, 0.04))
            runs = [p for p in processes() if p.parent == batch.pid]
            waiting = waiting or any(b"\0" + held + b"\0" in p.command for p in runs)
            if waiting and done_since(out, since) >= len(inputs) // 3:
                batch.send_signal(signal.SIGKILL)
                break
            others = [p.pid for p in runs if b"\0" + held + b"\0" not in p.command]
            if others and kills < 25 and self.rng.random() < 0.3:
                try:
                    os.kill(self.rng.choice(others),
                            self.rng.choice([signal.SIGKILL, signal.SIGTERM]))
                    kills += 1
                except ProcessLookupError:
                    pass
        status = batch.wait()
        self.checks.expect(status == -signal.SIGKILL,
                           f"the batch ended by itself (status {status}) before it was killed")
        print(f"batch_soak: killed {kills} runs, then the batch", flush=True)
        self.no_survivors(within=10)

    def full_batch(self, command, inputs, summary, all_good=True, during=None):
        """Runs the batch to its end (calling during(batch) meanwhile); checks
        its exit status, table, summary and processes. Returns the summary's
        rows by image as given (bytes)."""
        # Its output goes to files: a pipe nobody reads while during() runs
        # could hold the batch up.
        with tempfile.TemporaryFile(dir=self.scratch) as out, \
                tempfile.TemporaryFile(dir=self.scratch) as err:
            batch = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=out, stderr=err)
            if during:
                during(batch)
            batch.wait()
            out.seek(0)
            err.seek(0)
            stdout, stderr = out.read(), err.read()
        self.no_survivors(within=0)
        self.checks.expect(batch.returncode == 1,
                           f"batch exit status {batch.returncode}, not 1: {stderr[-2000:]!r}")
        good = sum(item.good for item in inputs)
        if all_good:
            line = b"%d images: %d segmented, %d failed" % (len(inputs), good, len(inputs) - good)
            self.checks.expect(line in stdout,
                               f"the table does not end with {line!r}: {stdout[-300:]!r}")
        try:
            with open(summary, "rb") as file:
                rows = json.load(file)
        except (OSError, ValueError) as e:
            self.checks.expect(False, f"no summary {summary!r}: {e}")
            return {}
        self.checks.expect(len(rows) == len(inputs),
                           f"{len(rows)} summary rows for {len(inputs)} inputs")
        by_image = {}
        for row in rows:
            by_image.setdefault(os.fsencode(str(row.get("image"))), []).append(row)
        for item in inputs:
            given = b"in/" + item.name
            if given.decode("utf-8", "replace").encode() != given:
                continue  # a name that is not UTF-8: its JSON spelling is the summary's own
            found = by_image.get(given, [])
            if not self.checks.expect(len(found) == 1, f"{len(found)} summary rows for {given!r}"):
                continue
            status = found[0].get("status")
            if all_good or not item.good:
                self.checks.expect(status == ("ok" if item.good else "failed"),
                                   f"{given!r} is {status!r}: {found[0].get('error')}")
        return by_image

    def disk_full(self, inputs):
        """A batch into a small tmpfs; rerun with other parameters, the tmpfs
        filled once a third of the images are done; rerun with room again."""
        subset = [i for i in inputs if i.good][:30] + [i for i in inputs if not i.good][:10]
        mount = os.path.join(self.scratch, b"full")
        if not mount_tmpfs(mount, "8m"):
            return
        try:
            out = os.path.join(mount, b"out")
            paths = [b"in/" + item.name for item in subset]
            names = workdir_names(subset)
            planted = os.path.join(out, names[0], b".kepler")
            os.makedirs(planted)
            with open(os.path.join(planted, b"mine.txt"), "wb") as file:
                file.write(b"not kep-host's\n")
            planted_digest = tree_digest(planted)
            summary = os.path.join(self.scratch, b"summary-full.json")
            ballast = os.path.join(mount, b"ballast")

            def fill(batch):
                since = time.time_ns()
                while batch.poll() is None and done_since(out, since) < len(subset) // 3:
                    time.sleep(0.01)
                with open(ballast, "wb", buffering=0) as file:
                    try:
                        while True:
                            file.write(b"\0" * 65536)
                    except OSError:
                        pass  # the tmpfs is full

            self.full_batch(self.command(paths, out, 2, summary), subset, summary)
            self.full_batch(self.command(paths, out, 3, summary), subset, summary,
                            all_good=False, during=fill)
            for name, item in zip(names, subset):
                check_workdir(self.checks, os.path.join(out, name), item)
            os.remove(ballast)
            self.full_batch(self.command(paths, out, 4, summary), subset, summary)
            for name, item in zip(names, subset):
                check_workdir(self.checks, os.path.join(out, name), item, sigma=4)
            self.checks.expect(not leftovers(out, {planted}),
                               f"temporaries left: {leftovers(out, {planted})}")
            self.checks.expect(os.path.isdir(planted) and tree_digest(planted) == planted_digest,
                               "the planted .kepler/ folder on the tmpfs changed")
        finally:
            if subprocess.run(["umount", mount]).returncode != 0:
                subprocess.run(["umount", "-l", mount])


def mount_tmpfs(path, size):
    os.makedirs(path)
    if os.geteuid() != 0:
        print("batch_soak: not root: the disk-full phase is skipped", flush=True)
        return False
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", path],
                             capture_output=True)
    if mounted.returncode != 0:
        print(f"batch_soak: cannot mount a tmpfs ({mounted.stderr.decode().strip()}): "
              "the disk-full phase is skipped", flush=True)
        return False
    return True


def digest_of(path):
    """tree_digest of a folder, the bytes' digest of a file, None when gone."""
    if os.path.isdir(path):
        return tree_digest(path)
    if os.path.isfile(path):
        with open(path, "rb") as file:
            return hashlib.sha256(file.read()).hexdigest()
    return None


def plant_user_files(out, names, inputs):
    """A user's own files where kep-host must leave them be: a .kepler/
    folder inside the working directory of a good image, and a file beside
    the working directories. Returns what to watch: those and the inputs."""
    first_good = next(name for name, item in zip(names, inputs) if item.good)
    planted = os.path.join(out, first_good, b".kepler")
    os.makedirs(os.path.join(planted, b"deep"))
    for path, text in [(os.path.join(planted, b"notes.txt"), b"mine\n"),
                       (os.path.join(planted, b"deep", b"data.bin"), bytes(range(256))),
                       (os.path.join(out, b"README.txt"), b"my results\n")]:
        with open(path, "wb") as file:
            file.write(text)
    return planted, [b"in", planted, os.path.join(out, b"README.txt")]


def killed_phase(soak, paths, names, inputs, out):
    """The batch with runs killed at random, then killed itself; every
    working directory it touched holds only complete files of one run."""
    # A run of the killed batch that lived on would show as the one waiting
    # for a working directory that this process holds, as another run would.
    held = os.path.join(out, next(name for name, item in list(zip(names, inputs))
                                  [len(names) // 4:] if item.good))
    os.makedirs(held, exist_ok=True)
    with open(os.path.join(held, b"kep-host.lock"), "wb") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        lock.write(b"%d\n" % os.getpid())
        lock.flush()
        soak.killed_batch(soak.command(paths, out, 2, b"summary.json", "--wait"), out, inputs,
                          held)
    for name, item in zip(names, inputs):
        if os.path.isdir(os.path.join(out, name)):
            check_workdir(soak.checks, os.path.join(out, name), item)


def rerun_phase(soak, paths, names, inputs, out, planted):
    """The batch again, with another sigma, to its end: every good image
    segmented afresh in its own working directory, nothing temporary left."""
    checks = soak.checks
    rows = soak.full_batch(soak.command(paths, out, 3, b"summary.json"), inputs, b"summary.json")
    for item, name in zip(inputs, names):
        row = rows.get(b"in/" + item.name)
        if row:
            # Records name the working directory by its absolute path.
            workdir = os.path.abspath(os.path.join(out, name))
            checks.expect(os.fsencode(row[0].get("workdir")) == workdir,
                          f"{item.name!r} ran in {row[0].get('workdir')!r}, not {name!r}")
        check_workdir(checks, os.path.join(out, name), item, sigma=3)
    checks.expect(not leftovers(out, {planted}), f"temporaries left: {leftovers(out, {planted})}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--kep-host", required=True)
    parser.add_argument("--seed", type=int, default=int(os.environ.get("KEP_SOAK_SEED", "20261")))
    parser.add_argument("--keep", action="store_true", help="keep the scratch folder")
    options = parser.parse_args()
    print(f"batch_soak: seed {options.seed}", flush=True)
    started = time.monotonic()
    scratch = os.fsencode(os.path.realpath(tempfile.mkdtemp(prefix="kep-soak-")))
    soak = Soak(os.path.abspath(options.kep_host), scratch, options.seed)
    os.chdir(scratch)
    try:
        os.makedirs(b"in")
        inputs = make_inputs(soak.rng, b"in")
        paths = [b"in/" + item.name for item in inputs]
        names = workdir_names(inputs)
        planted, watched = plant_user_files(b"out", names, inputs)
        before = [digest_of(path) for path in watched]
        for phase, run in [("killed batch", lambda: killed_phase(soak, paths, names, inputs,
                                                                 b"out")),
                           ("rerun", lambda: rerun_phase(soak, paths, names, inputs, b"out",
                                                         planted)),
                           ("disk-full runs", lambda: soak.disk_full(inputs))]:
            run()
            print(f"batch_soak: {phase} checked at {time.monotonic() - started:.1f} s",
                  flush=True)
        for path, digest in zip(watched, before):
            soak.checks.expect(digest_of(path) == digest, f"{path!r} changed")
    finally:
        os.chdir("/")
        if options.keep:
            print(f"batch_soak: scratch kept in {os.fsdecode(scratch)}")
        else:
            shutil.rmtree(scratch)
    failed = len(soak.checks.failed)
    print(f"batch_soak: {failed} failed checks in {time.monotonic() - started:.1f} s")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
