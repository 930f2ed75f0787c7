#!/usr/bin/env python3
"""The corpus that tools/cross.sh converts with every architecture's voxmill, and the runs.

  cross_corpus.py make DIR VOXMILL WAVGEN [--large]
      Writes the sources into DIR/src: WAV files of wavgen's speech, noise and silence and sox's
      sweeps at 8-48 kHz, 8 and 16 bits, mono and stereo, one over 16 MiB (the parallel paths),
      espeak-ng's speech, WAV files with odd or refused headers, and voice files (VOXMILL, the
      amd64 build, encodes some; others are made here, odd ones among them). --large adds the
      sparse files of the 32-bit large-file rules: a 2.5 GiB WAV, a voice file whose WAV passes
      2 GiB, a voice file over 2 GiB.
  cross_corpus.py run DIR VOXMILL MANIFEST [--jobs N] [--large]
      Runs VOXMILL on every case, each in a directory of its own, and writes one line per run:
      its exit status, digests of its standard output and error, and the name, size and digest
      of every file it left. The --best runs' outputs are kept beside it, in MANIFEST.kept/.
  cross_corpus.py compare REFERENCE MANIFEST [--small] [--decoder VOXMILL] [--best-report-only]
                         [--exact]
      Compares two manifests run by run; prints the runs that differ and a count; status 1 when
      any differs. --small: MANIFEST was run without --large, REFERENCE's large runs are left out.
      A --best run whose output differs while everything else is the same is measured instead
      (see below) and passes when it is within the tolerance; --decoder is the reference's
      voxmill, which decodes the voice files for that. --exact: every run byte for byte, --best's
      too (they are still measured, to tell how far they lie). --best-report-only: the --best
      runs that differ are reported, and do not fail the comparison.

Every source is made once, by amd64's tools, so that every architecture converts the same
bytes; the outputs are compared with amd64's byte for byte (their digests).

--best resamples with libsoxr, which computes in floats: a machine with other vector units,
fused multiply-add or x87 arithmetic may round one of its values otherwise, and where that moves
a target of the search, other codes follow. Such a run is told apart, with how far it moved:
  - an encoding (a voice file): both voice files are decoded by the reference's voxmill
    (--best, 9600 Hz, 16 bits) and held to the source, which sox brings to 9600 Hz mono
    (`rate -v`, no dither); the signal-to-noise ratios may differ by 0.05 dB at most;
  - a decoding (a WAV file): the same header, and every 16-bit sample within one unit of the
    reference's.
"""

import concurrent.futures
import hashlib
import json
import math
import os
import random
import shutil
import struct
import subprocess
import sys

RATES = [8000, 11025, 16000, 22050, 32000, 44100, 48000]
GiB = 1 << 30


def wav_header(rate, channels, bits, data_length, fmt=1, fmt_extra=b"", riff_length=None):
    block = channels * bits // 8
    fmt_body = struct.pack("<HHIIHH", fmt, channels, rate, rate * block, block, bits) + fmt_extra
    if riff_length is None:
        riff_length = 4 + 8 + len(fmt_body) + 8 + data_length
    return (b"RIFF" + struct.pack("<I", riff_length & 0xFFFFFFFF) + b"WAVE" + b"fmt " +
            struct.pack("<I", len(fmt_body)) + fmt_body + b"data" +
            struct.pack("<I", data_length & 0xFFFFFFFF))


def noise(n, seed):
    return random.Random(seed).randbytes(n)


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def sparse(path, head, size):
    """A file of `size` bytes: `head`, then a hole."""
    with open(path, "wb") as f:
        f.write(head)
        f.truncate(size)


def make(top, voxmill, wavgen, large):
    top = os.path.abspath(top)
    src = os.path.join(top, "src")
    shutil.rmtree(src, ignore_errors=True)
    os.makedirs(src)

    def gen(name, *args):
        subprocess.run([wavgen, os.path.join(src, name), *args], check=True)

    def sox(name, before, after=()):
        subprocess.run(["sox", "-R", *before, os.path.join(src, name), *after], check=True)

    # wavgen's layouts at every rate, and noise and silence.
    for rate in RATES:
        for bits in (1, 2):
            for ch in (1, 2):
                gen(f"speech{rate}_{bits}_{ch}.wav", "--rate", str(rate), "--bytes", str(bits),
                    "--channels", str(ch), "--seconds", "1.5", "--seed", str(rate))
    for rate in (8000, 48000):
        for bits in (1, 2):
            gen(f"noise{rate}_{bits}.wav", "--rate", str(rate), "--bytes", str(bits), "--channels",
                "2", "--signal", "noise", "--seconds", "1")
    gen("silence.wav", "--rate", "22050", "--bytes", "2", "--signal", "silence", "--seconds", "1")
    gen("blockalign.wav", "--rate", "16000", "--bytes", "2", "--channels", "2", "--block-align")
    for rate in (9600, 9700, 959, 10, 9):
        gen(f"rate{rate}.wav", "--rate", str(rate), "--seconds", "3")
    # Over 16 MiB: the parallel encoder, and its voice file the parallel decoder.
    gen("long.wav", "--rate", "48000", "--bytes", "2", "--channels", "2", "--seconds", "100")
    # sox's sweeps, and espeak-ng's speech at its rate and at 8 kHz in 8 bits.
    sox("sweep44100.wav", ["-n", "-r", "44100", "-b", "16", "-c", "2"],
        ["synth", "2", "sine", "50-10000"])
    sox("sweep8000.wav", ["-n", "-r", "8000", "-b", "8", "-c", "1"],
        ["synth", "2", "sine", "100-3900"])
    sox("sweep48000.wav", ["-n", "-r", "48000", "-b", "16", "-c", "1"],
        ["synth", "2", "sine", "20-20000", "gain", "-1"])
    espeak = os.path.join(src, "espeak.wav")
    subprocess.run(["espeak-ng", "-w", espeak, "Please leave your message after the tone."],
                   check=True)
    sox("espeak8000.wav", [espeak, "-r", "8000", "-b", "8"])

    # Odd and refused headers.
    pcm = noise(4000, 7)
    chunk = lambda cid, body: cid + struct.pack("<I", len(body)) + body + b"\0" * (len(body) % 2)
    fmt16 = struct.pack("<HHIIHH", 1, 1, 11025, 22050, 2, 16)
    write(os.path.join(src, "odd_list_first.wav"),
          b"RIFF\0\0\0\0WAVE" + chunk(b"LIST", b"INFOISFT\x05\0\0\0abcd\0") + chunk(b"fmt ", fmt16) +
          chunk(b"junk", b"xyz") + chunk(b"data", pcm))
    write(os.path.join(src, "odd_fmt18.wav"),
          b"RIFF\0\0\0\0WAVE" + chunk(b"fmt ", fmt16 + b"\0\0") + chunk(b"data", pcm))
    write(os.path.join(src, "odd_data_past_end.wav"), wav_header(8000, 1, 8, 100000) + pcm)
    write(os.path.join(src, "odd_unknown_length.wav"),
          wav_header(22050, 2, 16, 0xFFFFFFFF, riff_length=0xFFFFFFFF) + pcm)
    write(os.path.join(src, "odd_odd_data.wav"), wav_header(8000, 2, 16, 4001) + pcm + b"\x01")
    write(os.path.join(src, "odd_one_byte.wav"), wav_header(8000, 1, 16, 1) + b"\x7f")
    write(os.path.join(src, "refused_24bit.wav"), wav_header(8000, 1, 24, 3000) + pcm[:3000])
    write(os.path.join(src, "refused_float.wav"), wav_header(8000, 1, 32, 4000, fmt=3) + pcm)
    write(os.path.join(src, "refused_3ch.wav"), wav_header(8000, 3, 16, 3996) + pcm[:3996])
    write(os.path.join(src, "refused_extensible.wav"),
          wav_header(8000, 2, 16, 4000, fmt=0xFFFE, fmt_extra=b"\x16\0" + b"\0" * 22) + pcm)
    write(os.path.join(src, "refused_rate0.wav"), wav_header(0, 1, 8, 4000) + pcm)
    write(os.path.join(src, "refused_empty.wav"), b"")
    write(os.path.join(src, "refused_20bytes.wav"), wav_header(8000, 1, 8, 0)[:20])
    write(os.path.join(src, "refused_header_only.wav"), wav_header(8000, 1, 8, 0))
    write(os.path.join(src, "refused_text.wav"), b"This is not a WAV file at all.\n" * 4)

    # Voice files: amd64's encodings of some of the WAV files, and odd ones.
    for name, conv in (("speech22050_2_1", "1"), ("speech22050_2_1", "2"), ("sweep44100", "2"),
                       ("espeak", "1"), ("noise8000_1", "2"), ("long", "2"), ("long", "1")):
        work = os.path.join(top, "zvd-work")
        shutil.rmtree(work, ignore_errors=True)
        os.makedirs(work)
        subprocess.run([voxmill, os.path.join(src, name + ".wav"), "out", conv], cwd=work,
                       check=True, stdout=subprocess.DEVNULL)
        shutil.move(os.path.join(work, "OUT.ZVD"), os.path.join(src, f"{name}_{conv}.zvd"))
        shutil.rmtree(work)
    zvd = lambda comp: b"ZyXEL\x02" + bytes(4) + struct.pack("<H", comp) + bytes(4)
    for comp in (1, 2):
        write(os.path.join(src, f"random_{comp}.zvd"), zvd(comp) + noise(30001, comp))
        write(os.path.join(src, f"header_only_{comp}.zvd"), zvd(comp))
    write(os.path.join(src, "tail1_2.zvd"), zvd(2) + noise(3001, 9))
    write(os.path.join(src, "tail2_2.zvd"), zvd(2) + noise(3002, 9))
    write(os.path.join(src, "comp257.zvd"), zvd(257) + noise(100, 3))
    write(os.path.join(src, "comp3.zvd"), zvd(3) + noise(100, 3))
    write(os.path.join(src, "short15.zvd"), zvd(1)[:15])

    if large:
        # 2.5 GiB of 16-bit stereo silence at 44.1 kHz, sparse.
        size = 5 * GiB // 2
        sparse(os.path.join(src, "large_2.5GiB.wav"), wav_header(44100, 2, 16, size - 44), size)
        # 2-bit codes (zeros: the estimate keeps moving) whose WAV at 96 kHz passes 2 GiB.
        sparse(os.path.join(src, "large_codes.zvd"), zvd(1), 16 + 55 * 1000 * 1000)
        # A voice file over 2 GiB: refused by its size alone.
        sparse(os.path.join(src, "large_2.1GiB.zvd"), zvd(2), 2 * GiB + 100 * 1000 * 1000)


def cases(top, large):
    """Every run: (id, source file or None, arguments, environment, standard input or None,
    files that are in its directory before it starts, as {name: bytes})."""
    src = os.path.join(top, "src")
    names = sorted(os.listdir(src))
    wavs = [n for n in names if n.endswith(".wav") and not n.startswith("large_")]
    zvds = [n for n in names if n.endswith(".zvd") and not n.startswith("large_")]
    runs = []

    def run(cid, source, args, env=None, stdin=None, before=None):
        runs.append((cid, source, args, env or {}, stdin, before or {}))

    for w in wavs:
        for conv in ("1", "2"):
            run(f"{w}:{conv}", w, [w, "out", conv])
    for w in ("speech8000_1_1.wav", "sweep44100.wav", "espeak.wav", "long.wav"):
        for vers in ("6.10", "6.2", "5", "nan", "x"):
            run(f"{w}:2:vers{vers}", w, [w, "out", "2", vers])
    for conv in ("4294967297", "65537", "65538", "3", "-1", "abc", "2x", " 1"):
        run(f"convtype{conv}", "espeak.wav", ["espeak.wav", "msg.wav", conv])
    for z in zvds:
        run(f"{z}:0", z, [z, "back", "0"])
    rates = ("8000", "44100", "48000", "4294977296", "0", "abc", "9601", "10", "8000Hz", "-1")
    for z in ("speech22050_2_1_1.zvd", "sweep44100_2.zvd", "random_2.zvd", "long_2.zvd",
              "header_only_1.zvd"):
        for rate in rates:
            run(f"{z}:0:rate{rate}", z, [z, "back", "0"], {"WAVSAMPLERATE": rate})
        for vers in ("6.10", "6.1", "7", "nan"):
            run(f"{z}:0:vers{vers}", z, [z, "back", "0", vers])
    # Standard input and output, and both.
    for w in ("speech44100_2_2.wav", "long.wav", "odd_unknown_length.wav", "refused_empty.wav"):
        run(f"{w}:stdin", None, ["-", "out", "2"], stdin=w)
        run(f"{w}:stdout", w, [w, "-", "1"])
    for z in ("espeak_1.zvd", "long_2.zvd"):
        run(f"{z}:stdin-stdout", None, ["-", "-", "0"], {"WAVSAMPLERATE": "11025"}, stdin=z)
    # --best: encodings of speech, sweeps and stereo 44.1 kHz in both code sizes, decodings at
    # 9600 Hz (no resampling) and 44100 Hz, standard input and output.
    for w in ("espeak.wav", "espeak8000.wav", "speech44100_2_2.wav", "speech44100_1_1.wav",
              "sweep44100.wav", "sweep48000.wav", "sweep8000.wav", "speech8000_1_1.wav",
              "speech11025_2_2.wav", "speech22050_2_1.wav", "noise48000_2.wav"):
        for conv in ("1", "2"):
            run(f"{w}:{conv}:best", w, ["--best", w, "out", conv])
    for z in ("espeak_1.zvd", "speech22050_2_1_1.zvd", "speech22050_2_1_2.zvd", "sweep44100_2.zvd",
              "random_2.zvd", "noise8000_1_2.zvd", "header_only_2.zvd", "tail1_2.zvd"):
        for rate in ("9600", "44100"):
            run(f"{z}:0:best:rate{rate}", z, ["--best", z, "back", "0"], {"WAVSAMPLERATE": rate})
    run("long_2.zvd:0:best:rate9600", "long_2.zvd", ["--best", "long_2.zvd", "back", "0"],
        {"WAVSAMPLERATE": "9600"})
    run("speech44100_2_2.wav:best:stdin-stdout", None, ["--best", "-", "-", "2"],
        stdin="speech44100_2_2.wav")
    run("espeak_1.zvd:best:stdin-stdout", None, ["--best", "-", "-", "0"],
        {"WAVSAMPLERATE": "22050"}, stdin="espeak_1.zvd")
    for w in ("refused_float.wav", "odd_unknown_length.wav", "rate10.wav"):
        run(f"{w}:2:best", w, ["--best", w, "out", "2"])
    # --norm: the level brought to a peak (its gain in integers), from a file and from standard
    # input (read twice from its copy), and a level refused.
    for w, level in (("espeak.wav", "--norm"), ("speech8000_1_1.wav", "--norm=-6"),
                     ("sweep44100.wav", "--norm=0")):
        run(f"{w}:2:best:{level}", w, ["--best", level, w, "out", "2"])
    run("espeak.wav:1:best:--norm:stdin-stdout", None, ["--best", "--norm", "-", "-", "1"],
        stdin="espeak.wav")
    run("espeak.wav:2:best:--norm=1", "espeak.wav", ["--best", "--norm=1", "espeak.wav", "out", "2"])
    # --info on every source, and -n: a new destination, an existing one (refused, left as it
    # was), and an existing one that is the source's own name.
    for n in wavs + zvds:
        run(f"{n}:info", n, ["--info", n])
    run("info-missing", None, ["--info", "nothing.wav"])
    run("info-stdin", None, ["--info", "-"], stdin="espeak.wav")
    for flag in ("-n", "--no-clobber"):
        run(f"espeak.wav:1:{flag}:new", "espeak.wav", [flag, "espeak.wav", "out", "1"])
        run(f"espeak.wav:1:{flag}:exists", "espeak.wav", [flag, "espeak.wav", "out", "1"],
            before={"OUT.ZVD": b"an older greeting\n"})
        run(f"espeak_1.zvd:0:{flag}:exists", "espeak_1.zvd", [flag, "espeak_1.zvd", "back", "0"],
            before={"BACK.WAV": b"RIFF"})
    run("espeak.wav:2:best:-n:exists", "espeak.wav", ["--best", "-n", "espeak.wav", "out", "2"],
        before={"OUT.ZVD": b"an older greeting\n"})
    # The command line's other answers.
    run("usage", None, ["only", "two"])
    run("help", None, ["--help"])
    run("version", None, ["--version"])
    run("missing-source", None, ["nothing.wav", "out", "1"])
    if large:
        run("large_2.5GiB.wav:2", "large_2.5GiB.wav", ["large_2.5GiB.wav", "out", "2"])
        run("large_2.5GiB.wav:stdin", None, ["-", "out", "2"], stdin="large_2.5GiB.wav")
        run("large_codes.zvd:0:rate96000", "large_codes.zvd", ["large_codes.zvd", "back", "0"],
            {"WAVSAMPLERATE": "96000"})
        run("large_2.1GiB.zvd:0", "large_2.1GiB.zvd", ["large_2.1GiB.zvd", "back", "0"])
        for n in ("large_2.5GiB.wav", "large_codes.zvd", "large_2.1GiB.zvd"):
            run(f"{n}:info", n, ["--info", n])
    return runs


def digest_file(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while block := f.read(1 << 22):
            h.update(block)
    return h.hexdigest()


def is_best(cid):
    return ":best" in cid


def run_dir(cid):
    return hashlib.sha256(cid.encode()).hexdigest()[:16]


def run_one(top, voxmill, work, keep, case):
    cid, source, args, env_set, stdin, before = case
    d = os.path.join(work, run_dir(cid))
    shutil.rmtree(d, ignore_errors=True)
    os.makedirs(os.path.join(d, "tmp"))
    if source is not None:
        os.symlink(os.path.join(top, "src", source), os.path.join(d, source))
    for name, data in before.items():
        write(os.path.join(d, name), data)
    env = {k: v for k, v in os.environ.items() if k != "WAVSAMPLERATE"}
    env.update(env_set)
    env["TMPDIR"] = os.path.join(d, "tmp")
    out_path = os.path.join(d, "tmp", "stdout")
    with open(out_path, "wb") as out, open(os.path.join(top, "src", stdin) if stdin else os.devnull,
                                           "rb") as inp:
        # argv[0] is "voxmill", as run from PATH, whichever build it is.
        r = subprocess.run(["voxmill", *args], executable=voxmill, cwd=d, env=env, stdin=inp,
                           stdout=out, stderr=subprocess.PIPE)
    with open(out_path, "rb") as f:
        head = f.read(4096)
    files = []
    for name in sorted(os.listdir(d)):
        path = os.path.join(d, name)
        if name in ("tmp", source) and (name == "tmp" or os.path.islink(path)):
            continue
        files.append([name, os.path.getsize(path), digest_file(path)])
    left = sorted(n for n in os.listdir(os.path.join(d, "tmp")) if n != "stdout")
    record = {
        "run": cid,
        "status": r.returncode,
        "stdout": [os.path.getsize(out_path), digest_file(out_path)],
        # The messages themselves where they are text, so a difference reads at once.
        "messages": (r.stderr if r.stderr else b"" if head.startswith(b"RIFF") or
                     head.startswith(b"ZyXEL") else head).decode("latin-1")[-400:],
        "stderr": hashlib.sha256(r.stderr).hexdigest(),
        "files": files,
        "tmp_left": left,
    }
    if is_best(cid):
        # What a comparison measures where the bytes differ: the files and standard output.
        kept = os.path.join(keep, run_dir(cid))
        os.makedirs(kept)
        for name, _, _ in files:
            shutil.copyfile(os.path.join(d, name), os.path.join(kept, name))
        shutil.copyfile(out_path, os.path.join(kept, "-"))
    shutil.rmtree(d)
    return record


def run_all(top, voxmill, manifest, jobs, large):
    top = os.path.abspath(top)
    manifest = os.path.abspath(manifest)
    work = manifest + ".work"
    keep = manifest + ".kept"
    for d in (work, keep):
        shutil.rmtree(d, ignore_errors=True)
        os.makedirs(d)
    all_cases = cases(top, large)
    # The large runs write gigabytes each: one at a time, after the others.
    small = [c for c in all_cases if not c[0].startswith("large_")]
    big = [c for c in all_cases if c[0].startswith("large_")]
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        records = list(pool.map(lambda c: run_one(top, voxmill, work, keep, c), small))
    records += [run_one(top, voxmill, work, keep, c) for c in big]
    shutil.rmtree(work)
    with open(manifest, "w") as f:
        for rec in sorted(records, key=lambda r: r["run"]):
            f.write(json.dumps(rec, sort_keys=True) + "\n")
    print(f"{len(records)} runs of {voxmill}")


def read_wav(path):
    """(everything before the samples, the 16-bit samples) of a WAV file as voxmill writes it:
    a 44-byte header, then the data."""
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < 44 or data[:4] != b"RIFF" or struct.unpack_from("<H", data, 34)[0] != 16:
        return data, None
    n = (len(data) - 44) // 2
    return data[:44], struct.unpack_from(f"<{n}h", data, 44)


def snr_db(ref, out):
    """10 log10(sum ref^2 / sum (ref - out)^2) over the common length, at the best lag of -3 to
    3 samples, as tools/snr.py measures it."""
    best = -float("inf")
    for lag in range(-3, 4):
        r, o = ref[max(0, lag):], out[max(0, -lag):]
        n = min(len(r), len(o))
        signal = sum(x * x for x in r[:n])
        noise = sum((r[i] - o[i]) ** 2 for i in range(n))
        best = max(best, float("inf") if noise == 0 else 10 * math.log10(signal / noise))
    return best


class Measure:
    """How far a --best run's output lies from the reference's, where their bytes differ."""

    def __init__(self, top, decoder, work):
        self.top, self.decoder, self.work = top, decoder, work
        self.sources = {}

    def source_at_9600(self, source):
        """The source brought to 9600 Hz mono by sox, as samples scaled to -1..1."""
        if source not in self.sources:
            path = os.path.join(self.work, "ref.wav")
            subprocess.run(["sox", "-D", os.path.join(self.top, "src", source), "-c", "1", "-r",
                            "9600", "-b", "16", "-e", "signed", path, "rate", "-v"], check=True,
                           stderr=subprocess.DEVNULL)
            self.sources[source] = [s / 32768 for s in read_wav(path)[1]]
        return self.sources[source]

    def decoded(self, zvd):
        """A voice file decoded by the reference's voxmill: --best, 9600 Hz, 16-bit samples."""
        out = os.path.join(self.work, "dec")
        shutil.rmtree(out, ignore_errors=True)
        os.makedirs(out)
        subprocess.run([self.decoder, "--best", zvd, "d", "0"], cwd=out, check=True,
                       env=dict(os.environ, WAVSAMPLERATE="9600"), stdout=subprocess.DEVNULL)
        return [s / 32768 for s in read_wav(os.path.join(out, "D.WAV"))[1]]

    def __call__(self, source, ref_file, got_file):
        """(within the tolerance, what was measured) for one output of a run."""
        with open(ref_file, "rb") as f:
            head = f.read(5)
        if head == b"ZyXEL":
            if source is None or self.decoder is None:
                return False, "a voice file differs, with no source or decoder to measure it"
            ref = self.source_at_9600(source)
            a, b = snr_db(ref, self.decoded(ref_file)), snr_db(ref, self.decoded(got_file))
            return abs(a - b) <= 0.05, f"SNR {b:.4f} dB, the reference's {a:.4f} dB ({b - a:+.4f})"
        (ref_head, ref_samples), (got_head, got_samples) = read_wav(ref_file), read_wav(got_file)
        if ref_samples is None or got_samples is None:
            return False, "an output that is no 16-bit WAV file differs"
        if ref_head != got_head or len(ref_samples) != len(got_samples):
            return False, "the WAV files' headers or lengths differ"
        moved = [abs(x - y) for x, y in zip(ref_samples, got_samples) if x != y]
        return max(moved) <= 1, (f"{len(moved)} of {len(ref_samples)} samples differ, by at most "
                                 f"{max(moved)}")


def within_tolerance(cid, ref, got, ref_kept, got_kept, measure, source, exact=False):
    """Whether a --best run that differs from the reference only in its outputs' bytes lies
    within the tolerance; prints what it measured."""
    same = lambda k: ref.get(k) == got.get(k)
    if not all(same(k) for k in ("status", "messages", "stderr", "tmp_left")) or \
            [f[0] for f in ref["files"]] != [f[0] for f in got["files"]]:
        return False
    outputs = [(f[0], f[2], g[2]) for f, g in zip(ref["files"], got["files"])]
    outputs.append(("-", ref["stdout"][1], got["stdout"][1]))
    ok = True
    for name, a, b in outputs:
        if a == b:
            continue
        d = run_dir(cid)
        inside, what = measure(source, os.path.join(ref_kept, d, name),
                               os.path.join(got_kept, d, name))
        verdict = "within the tolerance" if inside else "BEYOND the tolerance"
        print(f"{'differs, ' + verdict if exact else verdict}: {cid} ({name}): {what}")
        ok = ok and inside
    return ok


def compare(reference, manifest, small, decoder, best_report_only, exact):
    load = lambda p: {json.loads(l)["run"]: json.loads(l) for l in open(p)}
    reference, manifest = os.path.abspath(reference), os.path.abspath(manifest)
    ref, got = load(reference), load(manifest)
    if small:  # a manifest run without --large, against a reference with them
        ref = {k: v for k, v in ref.items() if not k.startswith("large_")}
    top = os.path.dirname(reference)
    sources = {c[0]: c[1] or c[4] for c in cases(top, not small)}
    work = os.path.abspath(manifest) + ".measure"
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    measure = Measure(top, decoder, work)
    same = 0
    tolerated = []
    differ = []
    reported = []
    for cid in sorted(set(ref) | set(got)):
        if ref.get(cid) == got.get(cid):
            same += 1
        elif is_best(cid) and cid in ref and cid in got and \
                within_tolerance(cid, ref[cid], got[cid], reference + ".kept", manifest + ".kept",
                                 measure, sources.get(cid), exact) and not exact:
            tolerated.append(cid)
        elif is_best(cid) and best_report_only:
            reported.append(cid)
        else:
            differ.append(cid)
    shutil.rmtree(work)
    for cid in (differ + reported)[:20]:
        print(f"differs: {cid}\n  amd64: {ref.get(cid)}\n  here:  {got.get(cid)}")
    runs = set(ref) | set(got)
    best = sum(1 for cid in runs if is_best(cid))
    best_same = sum(1 for cid in set(ref) & set(got) if is_best(cid) and ref[cid] == got[cid])
    print(f"default path: {same - best_same} of {len(runs) - best} runs identical")
    print(f"--best: {best_same} of {best} runs identical, {len(tolerated)} within the tolerance")
    if reported:
        print(f"--best: {len(reported)} runs differ (reported only, not a failure)")
    print(f"{same} of {len(runs)} runs identical")
    return 1 if differ else 0


def main(argv):
    if len(argv) >= 4 and argv[0] == "make":
        make(argv[1], argv[2], argv[3], "--large" in argv[4:])
        return 0
    if len(argv) >= 4 and argv[0] == "run":
        jobs = os.cpu_count() or 2
        if "--jobs" in argv:
            jobs = int(argv[argv.index("--jobs") + 1])
        run_all(argv[1], argv[2], argv[3], jobs, "--large" in argv[4:])
        return 0
    if len(argv) >= 3 and argv[0] == "compare":
        decoder = argv[argv.index("--decoder") + 1] if "--decoder" in argv[3:] else None
        return compare(argv[1], argv[2], "--small" in argv[3:], decoder,
                       "--best-report-only" in argv[3:], "--exact" in argv[3:])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
