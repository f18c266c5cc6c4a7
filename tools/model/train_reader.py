#!/usr/bin/python3
"""Trains the plate reader with CTC on plate crops of labelled folders.

Usage:
    train_reader.py --out DIR --train FOLDER[:COPIES] ... --valid FOLDER ...
                    [--epochs N] [--batch B] [--lr LR] [--hours H] [--resume CKPT]
                    [--init CKPT | --init-dir MODEL_DIR] [--threads T] [--jobs J] [--cut-only]
                    [--invert P] [--plain P] [--drop-hardest P] [--detector MODEL_DIR]
                    [--train-detected FOLDER ...] [--widths C1,C2,C3,C4,C]

Each --train folder gives COPIES crops per plate (4 by default), each around the true box moved and
resized as the detector's boxes err; --valid folders are read around the true box. The crops are
cut once and kept in DIR/crops-*.npz (cut again where the folder is there with other labels). Every
epoch writes DIR/last.pt; the epoch with the most plates of the validation folders read exactly
writes DIR/best.pt. --init starts from the tensors of a checkpoint of an earlier form of the
network whose names and shapes are the same (the others start afresh); given more than once, from
the checkpoints' mean. --init-dir starts from the weights of an exported reader (a model directory,
such as the shipped one) with batch normalisation frozen (its statistics are not the data's; its
scale and shift still learn), and so does a --resume of such a run. --jobs cuts the folders' crops
in that many processes at once; --cut-only stops once they are cut (a folder's pictures may then be
deleted: its crops are kept). --invert P turns that share of the training crops negative (light
characters on a dark plate learnt as well as dark on light); --plain P leaves that share of each
batch without the added camera effects (the renderer's own only). --drop-hardest P leaves that
share of each batch's crops, those of the highest loss, out of its loss: crops blurred or covered
beyond reading teach the network only to guess a format. --detector MODEL_DIR cuts the validation
crops around that detector's boxes instead of the true ones, as the application does: a plate it
does not find counts as not read, so each folder's rate is the share of its plates that read_plates
would read. --train-detected FOLDER (with --detector) adds one crop around the detector's box of
each plate it finds there, as the application cuts it; --jobs cuts such folders in that many
processes too. --widths sets the network's channels (the first four convolutions' and the row
features'; a resumed checkpoint keeps its own).
Progress goes to standard output, one line per epoch with each validation folder's exact-read
rate.
"""

import argparse
import hashlib
import math
import multiprocessing
import os
import sys
import time

import numpy as np
import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import network  # noqa: E402
import plates  # noqa: E402
import reader_data  # noqa: E402
import reader_network as rn  # noqa: E402
import unfuse  # noqa: E402
from evaluate import camera_detector  # noqa: E402


def crops_path(out, folder, copies, jitter, seed):
    # The boxes' errors are part of the key, so that crops cut with others are cut again.
    errors = "|%g,%g,%g,%g" % reader_data.BOX_ERROR if jitter else ""
    key = hashlib.sha1(("%s|%d|%d|%d%s" % (os.path.abspath(folder), copies, jitter, seed, errors))
                       .encode()).hexdigest()[:12]
    return os.path.join(out, "crops-%s.npz" % key)


def labels_digest(folder):
    """A digest of the label files of the folder's pictures, names and contents; "" once its
    pictures are gone (deleted once cut: then there is nothing to cut again)."""
    if not os.path.isdir(folder) or not any(os.path.splitext(n)[1].lower()
                                            in plates.PICTURE_EXTENSIONS
                                            for n in os.listdir(folder)):
        return ""
    digest = hashlib.sha1()
    for picture, label in plates.list_pictures(folder):
        with open(label, "rb") as f:
            digest.update(os.path.basename(picture).encode() + b"\0" + f.read() + b"\0")
    return digest.hexdigest()


def detector_digest(detector):
    """A digest of the detector's graph and weights."""
    digest = hashlib.sha1()
    for name in ("deploy.json", "deploy.params"):
        with open(os.path.join(detector, name), "rb") as f:
            digest.update(f.read())
    return digest.hexdigest()


def crops_current(path, folder, detector=""):
    """Whether the crops kept at `path` may be used: they were cut from the folder's pictures as
    labelled now (and around the boxes of the detector of that digest), or the pictures are gone
    and they are all there is. A folder rendered again with other labels, or another detector in
    the same directory, cuts them again."""
    if not os.path.exists(path):
        return False
    labels = labels_digest(folder)
    if not labels:
        return True
    with np.load(path) as data:
        kept = {key: str(data[key]) for key in ("labels", "detector") if key in data}
    return kept.get("labels") == labels and kept.get("detector", "") == detector


def detected_crops(out, folder, detector):
    """Validation crops around `detector`'s boxes (reader_data.cut_detected), cut once: the
    crops found, their texts and how many plates with a text were not found."""
    key = hashlib.sha1(("%s|detected|%s" % (os.path.abspath(folder), os.path.abspath(detector)))
                       .encode()).hexdigest()[:12]
    path = os.path.join(out, "detected-%s.npz" % key)
    weights = detector_digest(detector)
    if crops_current(path, folder, weights):
        with np.load(path) as data:
            return data["crops"], list(data["texts"]), int(data["missed"])
    cut, all_texts = reader_data.cut_detected(folder, camera_detector(detector))
    crops = np.array([c for c in cut if c is not None], np.uint8).reshape(
        -1, rn.HEIGHT, rn.WIDTH)
    texts = [t for c, t in zip(cut, all_texts) if c is not None]
    missed = len(cut) - len(crops)
    np.savez(path, crops=crops, texts=np.array(texts), missed=missed,
             labels=labels_digest(folder), detector=weights)
    return crops, texts, missed


def cached_crops(out, folder, copies, jitter, seed):
    path = crops_path(out, folder, copies, jitter, seed)
    if crops_current(path, folder):
        with np.load(path) as data:
            return data["crops"], list(data["texts"])
    crops, texts = reader_data.cut_folder(folder, copies, np.random.default_rng(seed), jitter)
    np.savez(path, crops=crops, texts=np.array(texts), labels=labels_digest(folder))
    return crops, texts


def _cut_cached(task):
    cached_crops(*task)


def _detect_cached(task):
    detected_crops(*task)


def in_processes(work, tasks, jobs):
    """work(task) for every task, in up to `jobs` processes of one thread each."""
    if jobs > 1 and len(tasks) > 1:
        with multiprocessing.Pool(min(jobs, len(tasks)), initializer=torch.set_num_threads,
                                  initargs=(1,)) as pool:
            pool.map(work, tasks)
    else:
        for task in tasks:
            work(task)


def cut_all(out, tasks, jobs):
    """Cuts the crops of every (folder, copies, jitter, seed) task not cut yet, in `jobs`
    processes; each task's crops depend on its own seed only, so the order does not matter."""
    in_processes(_cut_cached,
                 [(out,) + task for task in tasks
                  if not crops_current(crops_path(out, *task), task[0])],
                 jobs)


def _uniform(n, low, high, generator):
    return low + (high - low) * torch.rand(n, 1, 1, 1, generator=generator)


def _gaussian_blur(x, sigma):
    """Per-sample separable Gaussian blur, sigma (N, 1, 1, 1) in pixels (0: unchanged)."""
    offsets = torch.arange(-3, 4, dtype=x.dtype).reshape(1, 1, 1, 7)
    weights = torch.exp(-offsets ** 2 / (2 * sigma.clamp(min=1e-3) ** 2))
    weights = weights / weights.sum(-1, keepdim=True)  # (N, 1, 1, 7)
    n = x.shape[0]
    padded = F.pad(x, (3, 3, 0, 0), mode="replicate")
    rows = F.conv2d(padded.reshape(1, n, x.shape[2], x.shape[3] + 6),
                    weights.reshape(n, 1, 1, 7), groups=n)
    padded = F.pad(rows, (0, 0, 3, 3), mode="replicate")
    cols = F.conv2d(padded, weights.reshape(n, 1, 7, 1), groups=n)
    return cols.reshape(x.shape)


def invert(x, generator, share):
    """That share of the crops turned negative, drawn per crop."""
    if share <= 0:
        return x
    flip = torch.rand(x.shape[0], 1, 1, 1, generator=generator) < share
    return torch.where(flip, 1 - x, x)


def training_view(x, generator, inverted=0.0, plain=0.0):
    """A batch as training sees it: some crops negative, all but the `plain` share with the
    camera effects added."""
    n = x.shape[0]
    keep = int(n * plain)
    parts = []
    if keep < n:
        parts.append(augment(invert(x[:n - keep], generator, inverted), generator))
    if keep > 0:
        parts.append(invert(x[n - keep:], generator, inverted))
    return torch.cat(parts) if len(parts) > 1 else parts[0]


def augment(x, generator):
    """What real cameras add beyond the renderer: haze and low contrast, blur, a lower
    resolution than the crop's, light and noise. x: (N, 1, 32, 128) in 0..1."""
    n = x.shape[0]
    mean = x.mean(dim=(2, 3), keepdim=True)
    gain = torch.exp(_uniform(n, math.log(0.3), math.log(1.3), generator))
    x = (x - mean) * gain + mean + torch.randn(n, 1, 1, 1, generator=generator) * 0.08
    haze = _uniform(n, 0.0, 0.4, generator) * (torch.rand(n, 1, 1, 1, generator=generator) < 0.4)
    x = x * (1 - haze) + haze * _uniform(n, 0.3, 0.9, generator)
    low = torch.rand(n, generator=generator) < 0.35
    if low.any():
        scale = float(_uniform(1, 0.35, 0.8, generator))
        small = F.interpolate(x[low], scale_factor=scale, mode="area")
        x[low] = F.interpolate(small, size=x.shape[2:], mode="bilinear", align_corners=False)
    sigma = _uniform(n, 0.0, 1.6, generator) * (torch.rand(n, 1, 1, 1, generator=generator) < 0.5)
    x = _gaussian_blur(x, sigma)
    x = x + torch.randn(x.shape, generator=generator) * _uniform(n, 0.0, 0.05, generator)
    return x.clamp(0, 1)


def ctc_loss(logits, targets, lengths, drop_hardest=0.0):
    """The batch's mean CTC loss per target character, without the `drop_hardest` share of
    its crops whose loss is highest."""
    log_probs = rn.sequence(logits).log_softmax(-1)
    steps = torch.full((logits.shape[0],), log_probs.shape[0], dtype=torch.long)
    losses = F.ctc_loss(log_probs, targets, steps, lengths, blank=0, zero_infinity=True,
                        reduction="none") / lengths.clamp(min=1)
    keep = max(1, losses.shape[0] - int(losses.shape[0] * drop_hardest))
    return losses.sort().values[:keep].mean()


def evaluate(model, crops, texts, batch=512, missed=0):
    """The share of the plates read exactly; `missed` plates without a crop count as not read."""
    model.eval()
    read = 0
    with torch.no_grad():
        for i in range(0, len(crops), batch):
            x = torch.from_numpy(crops[i:i + batch]).float().unsqueeze(1) / 255
            for (text, _), truth in zip(rn.greedy_decode(model(x)), texts[i:i + batch]):
                read += text == truth
    return read / max(1, len(crops) + missed)


def initialise(model, paths):
    """Copies the tensors whose name and shape the model has from the checkpoints (their mean
    when there are several); returns their count."""
    given = network.mean_state([torch.load(path, map_location="cpu")["model"] for path in paths])
    state = model.state_dict()
    matching = {k: v for k, v in given.items() if k in state and state[k].shape == v.shape}
    state.update(matching)
    model.load_state_dict(state)
    return len(matching)


def channel_widths(text):
    """--widths: five positive channel counts separated by commas."""
    try:
        widths = tuple(int(w) for w in text.split(","))
    except ValueError:
        widths = ()
    if len(widths) != 5 or min(widths) < 1:
        raise argparse.ArgumentTypeError("--widths takes five positive channel counts, e.g. "
                                         + ",".join(map(str, rn.WIDTHS)))
    return widths


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--out", required=True)
    parser.add_argument("--train", action="append", required=True)
    parser.add_argument("--valid", action="append", default=[])
    parser.add_argument("--epochs", type=int, default=30)
    parser.add_argument("--batch", type=int, default=128)
    parser.add_argument("--lr", type=float, default=2e-3)
    parser.add_argument("--hours", type=float, default=0, help="stop after this time (0: none)")
    parser.add_argument("--resume", help="checkpoint to start from")
    parser.add_argument("--init", action="append",
                        help="checkpoint whose matching tensors to start from (repeated: averaged)")
    parser.add_argument("--init-dir", metavar="MODEL_DIR",
                        help="exported reader to start from, batch normalisation frozen")
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--jobs", type=int, default=1, help="processes that cut the crops")
    parser.add_argument("--cut-only", action="store_true", help="stop once the crops are cut")
    parser.add_argument("--invert", type=float, default=0.0,
                        help="share of training crops turned negative")
    parser.add_argument("--plain", type=float, default=0.0,
                        help="share of each batch without the added camera effects")
    parser.add_argument("--detector", help="model directory whose boxes the validation crops "
                        "are cut around (default: the true boxes)")
    parser.add_argument("--train-detected", action="append", default=[], metavar="FOLDER",
                        help="training folder cut around the --detector's boxes")
    parser.add_argument("--drop-hardest", type=float, default=0.0,
                        help="share of each batch's crops of the highest loss left out of it")
    parser.add_argument("--widths", type=channel_widths, default=rn.WIDTHS,
                        help="channels of the first four convolutions and of the row features")
    args = parser.parse_args()
    if not (0 <= args.invert <= 1 and 0 <= args.plain <= 1 and 0 <= args.drop_hardest < 1):
        parser.error("--invert and --plain are shares from 0 to 1, --drop-hardest below 1")
    if args.train_detected and not args.detector:
        parser.error("--train-detected needs --detector")
    if sum(map(bool, (args.resume, args.init, args.init_dir))) > 1:
        parser.error("--resume, --init and --init-dir are alternatives")
    torch.set_num_threads(args.threads)
    os.makedirs(args.out, exist_ok=True)
    started = time.time()

    train = [(folder, int(copies or 4), True, 1000 + i) for i, (folder, _, copies)
             in enumerate(entry.partition(":") for entry in args.train)]
    cut_all(args.out, train + ([] if args.detector else
                               [(folder, 1, False, 0) for folder in args.valid]), args.jobs)
    detected = [(args.out, folder, args.detector) for folder in args.train_detected]
    in_processes(_detect_cached, detected, args.jobs)
    if args.cut_only:
        return
    parts, all_texts = [], []
    for folder, copies, jitter, seed in train:
        crops, texts = cached_crops(args.out, folder, copies, jitter, seed)
        print("train %s: %d crops" % (folder, len(crops)), flush=True)
        parts.append(crops)
        all_texts += texts
    for task in detected:
        crops, texts, _ = detected_crops(*task)
        print("train %s: %d crops around the detector's boxes" % (task[1], len(crops)), flush=True)
        parts.append(crops)
        all_texts += texts
    train_crops = np.concatenate(parts)
    targets = [rn.encode(t) for t in all_texts]
    valid = []
    for folder in args.valid:
        if args.detector:
            crops, texts, missed = detected_crops(args.out, folder, args.detector)
        else:
            (crops, texts), missed = cached_crops(args.out, folder, 1, False, 0), 0
        print("valid %s: %d plates" % (folder, len(crops) + missed), flush=True)
        valid.append((folder, crops, texts, missed))

    model, frozen = rn.PlateReader(args.widths), False
    if args.resume:
        model, data = rn.load_checkpoint(args.resume)
        frozen = data.get("frozen_batch_norm", False)
    elif args.init_dir:
        try:
            model, frozen = unfuse.reader_training_form(args.init_dir), True
        except (OSError, ValueError, KeyError) as e:
            sys.exit("train_reader: --init-dir %s: %s" % (args.init_dir, e))
        print("started from the reader in %s" % args.init_dir, flush=True)
    elif args.init:
        print("started from %d tensors of %s" % (initialise(model, args.init),
                                                  " and ".join(args.init)), flush=True)
    steps_per_epoch = len(train_crops) // args.batch
    optimiser = torch.optim.AdamW(model.parameters(), lr=args.lr, weight_decay=1e-4)
    schedule = torch.optim.lr_scheduler.OneCycleLR(
        optimiser, max_lr=args.lr, total_steps=args.epochs * steps_per_epoch, pct_start=0.1)
    generator = torch.Generator().manual_seed(7)
    best = -1.0
    for epoch in range(1, args.epochs + 1):
        model.train()
        if frozen:
            network.freeze_batch_norm(model)
        order = torch.randperm(len(train_crops), generator=generator).numpy()
        total = 0.0
        for s in range(steps_per_epoch):
            index = order[s * args.batch:(s + 1) * args.batch]
            x = torch.from_numpy(train_crops[index]).float().unsqueeze(1) / 255
            x = training_view(x, generator, args.invert, args.plain)
            seqs = [targets[i] for i in index]
            flat = torch.tensor([c for q in seqs for c in q], dtype=torch.long)
            lengths = torch.tensor([len(q) for q in seqs], dtype=torch.long)
            loss = ctc_loss(model(x), flat, lengths, args.drop_hardest)
            optimiser.zero_grad()
            loss.backward()
            torch.nn.utils.clip_grad_norm_(model.parameters(), 5.0)
            optimiser.step()
            schedule.step()
            total += float(loss)
        rates = [(folder, evaluate(model, crops, texts, missed=missed))
                 for folder, crops, texts, missed in valid]
        mean = sum(r for _, r in rates) / max(1, len(rates))
        print("epoch %d loss %.4f %s mean %.3f (%.0f min)" % (
            epoch, total / max(1, steps_per_epoch),
            " ".join("%s %.3f" % (os.path.basename(f.rstrip("/")), r) for f, r in rates), mean,
            (time.time() - started) / 60), flush=True)
        for name in ["last.pt"] + (["best.pt"] if mean > best else []):
            rn.save_checkpoint(os.path.join(args.out, name), model, epoch=epoch, rates=rates,
                               frozen_batch_norm=frozen)
        best = max(best, mean)
        if args.hours and time.time() - started > args.hours * 3600:
            print("time limit reached", flush=True)
            break


if __name__ == "__main__":
    main()
