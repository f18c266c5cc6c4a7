"""Tests of the model tools: fusion, export formats, memory plan and output decoding."""

import json
import os
import re
import subprocess
import sys
import tempfile
import unittest
from unittest import mock

import cv2
import numpy as np
import torch

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TOOLS = os.path.join(ROOT, "tools", "model")
sys.path.insert(0, TOOLS)

import box_errors  # noqa: E402
import evaluate  # noqa: E402
import export  # noqa: E402
import graph_reference  # noqa: E402
import network  # noqa: E402
import plates  # noqa: E402
import quantize  # noqa: E402
import reader_data  # noqa: E402
import reader_network  # noqa: E402
import train_reader  # noqa: E402
import unfuse  # noqa: E402
from graph_network import GraphNetwork  # noqa: E402

torch.set_num_threads(2)


def random_network(seed):
    """The demo network in evaluation mode with random batch-norm statistics and predictions."""
    torch.manual_seed(seed)
    model = network.PlateDetector().eval()
    with torch.no_grad():
        for m in model.modules():
            if isinstance(m, torch.nn.BatchNorm2d):
                m.running_mean.uniform_(-0.5, 0.5)
                m.running_var.uniform_(0.5, 2.0)
                m.weight.uniform_(0.5, 1.5)
                m.bias.uniform_(-0.2, 0.2)
        for level in model.head.levels:
            torch.nn.init.normal_(level.cls_pred.weight, std=0.1)
            torch.nn.init.normal_(level.reg_pred.weight, std=0.1)
    return model


def check_storage_plan(test, graph):
    """Entries sharing a storage id have equal sizes and never live at the same time."""
    nodes = graph["nodes"]
    storage = graph["attrs"]["storage_id"][1]
    shapes = graph["attrs"]["shape"][1]
    dtypes = graph["attrs"]["dltype"][1]
    heads = {h[0] for h in graph["heads"]}
    last_use = list(range(len(nodes)))
    for nid, node in enumerate(nodes):
        for src, _, _ in node["inputs"]:
            last_use[src] = max(last_use[src], nid)
    for nid in heads:
        last_use[nid] = len(nodes)
    for nid, node in enumerate(nodes):
        if node["op"] == "null":
            last_use[nid] = len(nodes)
    test.assertEqual(len(storage), len(nodes))
    by_id = {}
    for nid, sid in enumerate(storage):
        by_id.setdefault(sid, []).append(nid)
    for sid, entries in by_id.items():
        sizes = {int(np.prod(shapes[e])) * (2 if dtypes[e] == "float16" else 4) for e in entries}
        test.assertEqual(len(sizes), 1, "storage %d holds entries of different sizes" % sid)
        for a, b in zip(entries, entries[1:]):
            test.assertLessEqual(last_use[a], b, "entries %d and %d overlap in %d" % (a, b, sid))
            test.assertNotIn(a, heads)


class DemoNetworkTest(unittest.TestCase):
    def test_fusion_keeps_outputs_and_shapes(self):
        model = random_network(0)
        fused = network.fuse(model)
        image = torch.rand(1, 3, 640, 640)
        with torch.no_grad():
            expected, got = model(image), fused(image)
        shapes = [tuple(t.shape) for t in got]
        self.assertEqual(shapes, [(1, 64, 80, 80), (1, 1, 80, 80), (1, 64, 40, 40),
                                  (1, 1, 40, 40), (1, 64, 20, 20), (1, 1, 20, 20)])
        for a, b in zip(expected, got):
            self.assertLess((a - b).abs().max().item(), 1e-4 * max(1.0, a.abs().max().item()))

    def test_exported_demo_computes_the_network(self):
        model = random_network(1)
        fused = network.fuse(model)
        image = torch.rand(1, 3, 640, 640)
        with tempfile.TemporaryDirectory() as tmp:
            export.export(fused, tmp)
            with open(os.path.join(tmp, "deploy.json")) as f:
                graph = json.load(f)
            with torch.no_grad():
                got = graph_reference.run(tmp, image)
                expected = fused(image)
        self.assertEqual(graph["attrs"]["target"], ["str", "kpx"])
        check_storage_plan(self, graph)
        used = {n["attrs"]["func_name"] for n in graph["nodes"] if n["op"] == "tvm_op"}
        self.assertLessEqual(used, {"conv2d", "max_pool2d", "upsampling", "concatenate"})
        for a, b in zip(expected, got):
            self.assertLess((a - b).abs().max().item(), 1e-4 * max(1.0, a.abs().max().item()))

    def test_training_form_from_a_model_directory(self):
        # The exported network back in training form computes the same outputs, also in
        # training mode once batch normalisation is frozen; a one-step update then moves it.
        model = random_network(2)
        image = torch.rand(2, 3, 640, 640)
        with tempfile.TemporaryDirectory() as tmp:
            export.export(network.fuse(model), tmp)
            restored = unfuse.training_form(tmp)
            with open(os.path.join(tmp, "deploy.json")) as f:
                graph = json.load(f)
            graph["nodes"] = [n for n in graph["nodes"] if not n["name"].startswith("conv_0")]
            wrong = os.path.join(tmp, "wrong")
            os.makedirs(wrong)
            with open(os.path.join(wrong, "deploy.json"), "w") as f:
                json.dump(graph, f)
            os.link(os.path.join(tmp, "deploy.params"), os.path.join(wrong, "deploy.params"))
            with self.assertRaises((ValueError, KeyError, IndexError)):
                unfuse.training_form(wrong)
        restored.train()
        network.freeze_batch_norm(restored)
        with torch.no_grad():
            expected, got = model(image), restored(image)
        for a, b in zip(expected, got):
            self.assertLess((a - b).abs().max().item(), 1e-4 * max(1.0, a.abs().max().item()))
        restored(image)[1].sum().backward()
        self.assertGreater(restored.backbone.stem.point.conv.weight.grad.abs().max().item(), 0)

    def test_reader_directory_back_in_training_form_computes_the_same(self):
        # The reader's export undone: the same scores in training mode with batch
        # normalisation frozen, gradients reaching the first convolution.
        torch.manual_seed(4)
        model = reader_network.PlateReader((8, 8, 16, 16, 24)).eval()
        with torch.no_grad():
            for m in model.modules():
                if isinstance(m, torch.nn.BatchNorm2d):
                    m.running_mean.uniform_(-0.5, 0.5)
                    m.running_var.uniform_(0.5, 2.0)
                    m.bias.uniform_(-0.2, 0.2)
        crop = torch.rand(3, 1, reader_network.HEIGHT, reader_network.WIDTH)
        with tempfile.TemporaryDirectory() as tmp:
            export.export(reader_network.fuse(model), tmp, cpu=True,
                          input_shape=(1, 1, reader_network.HEIGHT, reader_network.WIDTH))
            restored = unfuse.reader_training_form(tmp)
            with self.assertRaisesRegex(ValueError, "the plate reader has 11"):
                unfuse.reader_training_form(os.path.join(ROOT, "models", "lpd_cam"))
        self.assertEqual(restored.widths, (8, 8, 16, 16, 24))
        restored.train()
        network.freeze_batch_norm(restored)
        with torch.no_grad():
            expected = model(crop)
        got = restored(crop)
        self.assertLess((got - expected).abs().max().item(), 1e-4 * expected.abs().max().item())
        got.sum().backward()
        self.assertGreater(restored.features[0].conv.weight.grad.abs().max().item(), 0)

    def test_operating_point_moves_the_class_logits_only(self):
        # Re-exporting a model directory at operating point P lowers each class logit by
        # logit(P) and leaves the box outputs alone; points outside (0, 1) are refused.
        model = random_network(3)
        image = torch.rand(1, 3, 640, 640)
        with tempfile.TemporaryDirectory() as tmp:
            export.export(network.fuse(model), tmp)
            moved = os.path.join(tmp, "moved")
            subprocess.run([sys.executable, os.path.join(TOOLS, "export.py"), moved,
                            "--model-dir", tmp, "--operating-point", "0.7"], check=True,
                           stdout=subprocess.DEVNULL)
            with torch.no_grad():
                before = graph_reference.run(tmp, image)
                after = graph_reference.run(moved, image)
        shift = np.log(0.7 / 0.3)
        for k, (a, b) in enumerate(zip(before, after)):
            expected = a - shift if k % 2 else a
            self.assertLess((b - expected).abs().max().item(), 1e-4, "output %d" % k)
        for point in (0.0, 1.0, -0.2, 1.5, float("nan")):
            with self.assertRaises(ValueError):
                network.move_operating_point(network.fuse(model), point)

    def test_averaged_checkpoints(self):
        # Runs of one network average weight by weight (batch-norm statistics too; counters come
        # from the first); a checkpoint of another network is refused.
        a, b = random_network(4), random_network(5)
        for m in b.modules():
            if isinstance(m, torch.nn.BatchNorm2d):
                m.num_batches_tracked.fill_(7)
        with tempfile.TemporaryDirectory() as tmp:
            paths = [os.path.join(tmp, "a.pt"), os.path.join(tmp, "b.pt")]
            network.save_checkpoint(paths[0], a)
            network.save_checkpoint(paths[1], b)
            mean = network.average_checkpoints(paths).state_dict()
            other = network.PlateDetector(dict(network.DEMO_CONFIG, neck_repeats=2))
            network.save_checkpoint(os.path.join(tmp, "other.pt"), other)
            with self.assertRaises(ValueError):
                network.average_checkpoints([paths[0], os.path.join(tmp, "other.pt")])
        for name, value in a.state_dict().items():
            if value.is_floating_point():
                expected = (value + b.state_dict()[name]) / 2
                self.assertLess((mean[name] - expected).abs().max().item(), 1e-6, name)
            else:
                self.assertTrue(torch.equal(mean[name], value), name)

    def test_untrained_network_gives_few_candidates(self):
        model = export.random_demo_model(seed=5)
        with torch.no_grad():
            outputs = network.fuse(model)(torch.rand(1, 3, 640, 640))
        probabilities = torch.cat([torch.sigmoid(o).flatten() for o in outputs[1::2]])
        self.assertLess(probabilities.mean().item(), 0.02)
        self.assertEqual(int((probabilities > 0.5).sum()), 0)

    def test_committed_demo_model_loads(self):
        directory = os.path.join(ROOT, "models", "lpd_cam")
        with open(os.path.join(directory, "deploy.json")) as f:
            graph = json.load(f)
        self.assertIn("kpx", json.dumps(graph))
        check_storage_plan(self, graph)
        params = graph_reference.read_params(os.path.join(directory, "deploy.params"))
        names = {n["name"] for n in graph["nodes"] if n["op"] == "null"} - {"images"}
        self.assertEqual(set(params), names)

    def test_committed_int8_graph_is_the_demo_graph_with_input_scales(self):
        """lpd_cam_int8/deploy.json runs with lpd_cam's parameters: the same nodes, attributes
        and plan, plus a positive input scale on convolutions whose input follows a ReLU."""
        with open(os.path.join(ROOT, "models", "lpd_cam", "deploy.json")) as f:
            graph = json.load(f)
        with open(os.path.join(ROOT, "models", "lpd_cam_int8", "deploy.json")) as f:
            int8 = json.load(f)
        scales, steps = {}, {}
        for node in int8["nodes"]:
            if "input_scale" in node.get("attrs", {}):
                scales[node["name"]] = float(node["attrs"].pop("input_scale"))
            if "output_scale" in node.get("attrs", {}):
                steps[node["name"]] = float(node["attrs"].pop("output_scale"))
        dltype = int8["attrs"]["dltype"][1]
        uint8 = {i for i, t in enumerate(dltype) if t == "uint8"}
        int8["attrs"]["dltype"][1] = ["float32"] * len(dltype)
        self.assertEqual(int8, graph)
        self.assertEqual(len(scales), 25)
        self.assertTrue(all(0 < s < 1 for s in scales.values()))
        nodes = graph["nodes"]
        # The convolutions whose result only int8 convolutions read pass it as uint8 steps of
        # their readers' scale.
        for i, node in enumerate(nodes):
            readers = [(nodes[r], k) for r, n in enumerate(nodes)
                       for k, (source, _, _) in enumerate(n["inputs"]) if source == i]
            only_int8 = node["name"] in scales and readers and all(
                k == 0 and r["name"] in scales for r, k in readers)
            self.assertEqual(node["name"] in steps, bool(only_int8), node["name"])
            self.assertEqual(graph["node_row_ptr"][i] in uint8, bool(only_int8), node["name"])
            if only_int8:
                self.assertTrue(all(steps[node["name"]] == scales[r["name"]] for r, _ in readers))
        self.assertEqual(len(steps), 15)

        def never_negative(node):
            a = node.get("attrs", {})
            if a.get("func_name") in ("max_pool2d", "upsampling", "concatenate"):
                return all(never_negative(nodes[i]) for i, _, _ in node["inputs"])
            return node["name"] == "images" or a.get("activation") == "relu"

        for node in nodes:
            if node.get("attrs", {}).get("func_name") == "conv2d":
                self.assertEqual(node["name"] in scales,
                                 never_negative(nodes[node["inputs"][0][0]]), node["name"])


class TestModelTest(unittest.TestCase):
    def make(self, tmp, *flags):
        subprocess.run([sys.executable, os.path.join(TOOLS, "make_test_model.py"), tmp,
                        "--seed", "7", *flags], check=True)
        with open(os.path.join(tmp, "deploy.json")) as f:
            text = f.read()
        image = np.fromfile(os.path.join(tmp, "input.bin"), "<f4")
        with torch.no_grad():
            got = graph_reference.run(tmp, torch.from_numpy(image.reshape(1, 3, 640, 640)))
        expected = [np.fromfile(os.path.join(tmp, "output_%d.bin" % k), "<f4")
                    for k in range(len(got))]
        return text, got, expected

    def test_every_operator_and_both_targets(self):
        for flags, target, dtype in [((), "kpx", torch.float32),
                                     (("--cpu", "--fp16-outputs"), "cpu", torch.float16)]:
            with self.subTest(flags=flags), tempfile.TemporaryDirectory() as tmp:
                text, got, expected = self.make(tmp, *flags)
                graph = json.loads(text)
                self.assertEqual(graph["attrs"]["target"][1], target)
                if target == "cpu":
                    self.assertNotIn("kpx", text)
                check_storage_plan(self, graph)
                used = {n["attrs"]["func_name"] for n in graph["nodes"] if n["op"] == "tvm_op"}
                expected_ops = {"conv2d", "max_pool2d", "upsampling", "concatenate", "add"}
                if dtype == torch.float16:
                    expected_ops.add("cast_float16")
                self.assertEqual(used, expected_ops)
                self.assertEqual(len(got), 6)
                for out, ref in zip(got, expected):
                    self.assertEqual(out.dtype, dtype)
                    self.assertGreater(np.ptp(ref), 0.5)
                    # float16 outputs may round the other way: allow one half-precision step.
                    step = np.abs(ref) * 2.0**-10 if dtype == torch.float16 else 0.0
                    err = np.abs(out.float().numpy().ravel() - ref) - step
                    self.assertLess(err.max(), 1e-4 * np.ptp(ref))


class QuantizeTest(unittest.TestCase):
    """The int8 form: which convolutions get an input scale, and what they then compute."""

    def test_only_inputs_that_cannot_be_negative_are_quantized(self):
        with tempfile.TemporaryDirectory() as tmp:
            subprocess.run([sys.executable, os.path.join(TOOLS, "make_test_model.py"), tmp,
                            "--seed", "3"], check=True)
            image = torch.from_numpy(np.fromfile(os.path.join(tmp, "input.bin"), "<f4")
                                     .reshape(1, 3, 640, 640))
            out = os.path.join(tmp, "int8")
            made, total = quantize.quantize(tmp, out, [image])
            with open(os.path.join(out, "deploy.json")) as f:
                nodes = json.load(f)["nodes"]
            scaled = {n["name"]: float(n["attrs"]["input_scale"]) for n in nodes
                      if "input_scale" in n.get("attrs", {})}
            # The picture, the depthwise convolution after a ReLU, the refinement after the
            # stride-8 merge and the heads it feeds, the heads of the stride-32 features (a
            # pooled ReLU); not the ones after an activation-free stem, a SiLU, an add or a
            # concatenation with a SiLU.
            self.assertEqual(sorted(scaled), ["conv_0", "conv_10", "conv_13", "conv_14",
                                              "conv_2", "conv_8", "conv_9"])
            self.assertEqual((made, total), (7, 15))
            # Only the refinement's result is read by int8 convolutions alone: it is uint8, in
            # the steps its readers read it with.
            with open(os.path.join(out, "deploy.json")) as f:
                graph = json.load(f)
            chained = [i for i, n in enumerate(nodes) if "output_scale" in n.get("attrs", {})]
            self.assertEqual([nodes[i]["name"] for i in chained], ["conv_8"])
            self.assertEqual(float(nodes[chained[0]]["attrs"]["output_scale"]), scaled["conv_9"])
            self.assertEqual(scaled["conv_9"], scaled["conv_10"])
            dltype = graph["attrs"]["dltype"][1]
            self.assertEqual([i for i, t in enumerate(dltype) if t != "float32"],
                             [graph["node_row_ptr"][chained[0]]])
            self.assertEqual(dltype[graph["node_row_ptr"][chained[0]]], "uint8")
            # The picture's values reach 1: its step is close to 1/255.
            self.assertAlmostEqual(scaled["conv_0"] * 255, 1.0, places=2)
            with torch.no_grad():
                exact = GraphNetwork(tmp)(image)
                int8 = GraphNetwork(out)(image)
            for a, b in zip(exact, int8):
                error = (a - b).abs().max().item()
                self.assertLess(error, 0.03 * (a.max() - a.min()).item())
                self.assertGreater(error, 0.0)


class DecodingTest(unittest.TestCase):
    """The evaluation decodes outputs with the application's rules."""

    def test_dfl_cell_examples(self):
        outputs = [np.zeros((1, 64, s, s), np.float32) for s in (80, 40, 20)]
        logits = [np.full((1, 1, s, s), -20.0, np.float32) for s in (80, 40, 20)]
        # Stride 8, cell (0, 0): every side one cell -> centre (4, 4), 16 x 16.
        for side in range(4):
            outputs[0][0, side * 16 + 1, 0, 0] = 50.0
        logits[0][0, 0, 0, 0] = 0.0
        # Stride 16, cell (0, 0): distances (0, 0, 2, 0) -> centre (24, 8), 32 x 0.
        for side, bin_ in enumerate((0, 0, 2, 0)):
            outputs[1][0, side * 16 + bin_, 0, 0] = 50.0
        logits[1][0, 0, 0, 0] = 10.0
        raw = [outputs[0], logits[0], outputs[1], logits[1], outputs[2], logits[2]]
        boxes, scores = plates.decode(raw)
        self.assertEqual(boxes.shape, (8400, 4))
        np.testing.assert_allclose(boxes[0], [4, 4, 16, 16], atol=1e-4)
        np.testing.assert_allclose(boxes[6400], [24, 8, 32, 0], atol=1e-4)
        self.assertEqual(scores[0], 0.5)
        self.assertAlmostEqual(float(scores[6400]), 0.9999546, places=6)
        # All bins equal: 7.5 cells per side; stride 32 cell (19, 19) is anchor 8399.
        np.testing.assert_allclose(boxes[8399], [624, 624, 15 * 32, 15 * 32], atol=1e-3)

    def test_greedy_suppression_in_list_order(self):
        cases = [
            # (boxes as x, y, w, h; probabilities; live flags after suppression)
            ([(50, 50, 20, 20), (50, 50, 20, 20)], [0.9, 0.8], [True, False]),
            ([(50, 50, 20, 20), (50, 50, 20, 20)], [0.8, 0.9], [False, True]),
            ([(50, 50, 20, 20), (50, 50, 20, 20)], [0.7, 0.7], [False, True]),
            ([(50, 50, 10, 10), (50, 50, 100, 100)], [0.6, 0.9], [False, True]),
            ([(10, 10, 10, 10), (20, 10, 10, 10)], [0.9, 0.8], [True, True]),
        ]
        for boxes, probs, live in cases:
            with self.subTest(boxes=boxes, probs=probs):
                kept = plates.suppress(np.array(boxes, np.float32), np.array(probs, np.float32))
                self.assertEqual([p > 0 for p in kept], live)


class CameraViewTest(unittest.TestCase):
    def test_grey_fill_and_picture_placement(self):
        picture = np.zeros((480, 640, 3), np.uint8)
        picture[:] = (255, 255, 255)
        image = plates.camera_to_input(picture)
        self.assertEqual(image.shape, (3, 640, 640))
        self.assertTrue(np.all(image[:, :480] == 1.0))
        self.assertTrue(np.all(image[:, 480:] == np.float32(114 / 255.0)))

    def test_aspect_modes_move_boxes_with_the_picture(self):
        picture = np.zeros((540, 960, 3), np.uint8)
        box = np.array([[480, 270, 96, 54]], np.float32)  # left, top, width, height
        cases = {"stretch": [320, 240, 64, 48], "letterbox": [320, 240, 64, 36],
                 "crop": [319.67, 240, 85.33, 48]}
        for mode, expected in cases.items():
            with self.subTest(mode=mode):
                out, boxes = plates.fit_to_camera(picture, box, mode)
                self.assertEqual(out.shape, (480, 640, 3))
                np.testing.assert_allclose(boxes[0], expected, atol=0.7)
                # and back from camera pixels (centre/size) to the picture's
                centred = boxes + np.concatenate([boxes[:, 2:] / 2, 0 * boxes[:, 2:]], 1)
                np.testing.assert_allclose(plates.boxes_in_picture(centred, (960, 540), mode),
                                           box, atol=1e-3)

    def test_label_files(self):
        with tempfile.TemporaryDirectory() as tmp:
            good = os.path.join(tmp, "a.txt")
            with open(good, "w") as f:
                f.write("1 2 3 4\n\n5.5 6 7 8\n")
            np.testing.assert_array_equal(plates.read_labels(good),
                                          [[1, 2, 3, 4], [5.5, 6, 7, 8]])
            # A fifth field is the plate's text; four-field lines beside it stay valid.
            with open(good, "w") as f:
                f.write("1 2 3 4 B123XYZ\n5 6 7 8\n")
            boxes, texts = plates.read_labelled_plates(good)
            np.testing.assert_array_equal(boxes, [[1, 2, 3, 4], [5, 6, 7, 8]])
            self.assertEqual(texts, ["B123XYZ", ""])
            for text in ("1 2 3\n", "1 2 x 4\n", "1 2 0 4\n", "1 2 3 4 AB-12\n",
                         "1 2 3 4 ab12\n", "1 2 3 4 AB 12\n", "1 2 3 4 5\n5\n"):
                with open(good, "w") as f:
                    f.write(text)
                with self.assertRaises(ValueError):
                    plates.read_labels(good)
            open(os.path.join(tmp, "b.jpg"), "w").close()
            with self.assertRaises(FileNotFoundError):  # b.jpg has no label file
                plates.list_pictures(tmp)

    def test_unmatched_detections_in_picture_pixels(self):
        # Two 32x32 camera boxes 16 pixels apart (IoU 1/3): the likelier takes the plate, the
        # other is listed with its box in the 960x960 picture's pixels (x * 1.5, y * 2).
        outputs = [np.zeros((1, 64, s, s), np.float32) for s in (80, 40, 20)]
        logits = [np.full((1, 1, s, s), -20.0, np.float32) for s in (80, 40, 20)]
        for (row, col), logit in (((12, 12), 2.0), ((12, 14), 1.0)):
            for side in range(4):
                outputs[0][0, side * 16 + 2, row, col] = 50.0
            logits[0][0, 0, row, col] = logit
        raw = [outputs[0], logits[0], outputs[1], logits[1], outputs[2], logits[2]]
        with tempfile.TemporaryDirectory() as tmp:
            picture = os.path.join(tmp, "p.png")
            cv2.imwrite(picture, np.zeros((960, 960, 3), np.uint8))
            with open(os.path.join(tmp, "p.txt"), "w") as f:
                f.write("126 168 48 64\n")
            unmatched = []
            figures = evaluate.evaluate_folder(lambda image: raw, tmp, unmatched=unmatched)
        self.assertEqual((figures["tp"], figures["fp"]), (1, 1))
        self.assertEqual(len(unmatched), 1)
        path, box, prob, iou = unmatched[0]
        self.assertEqual(path, picture)
        np.testing.assert_allclose(box, [150, 168, 48, 64], atol=1e-3)
        self.assertAlmostEqual(prob, 1 / (1 + np.exp(-1.0)), places=6)
        self.assertAlmostEqual(iou, 1 / 3, places=5)

    def test_average_precision(self):
        # Two plates: ranks hit, miss, hit -> precision 1 at recall 0.5, 2/3 at recall 1.
        self.assertAlmostEqual(plates.average_precision([0.9, 0.8, 0.7], [True, False, True], 2),
                               0.5 * 1.0 + 0.5 * 2 / 3)
        self.assertEqual(plates.average_precision([], [], 3), 0.0)


class TrainingFlowTest(unittest.TestCase):
    """A few training steps on a tiny rendered folder, then export and evaluation."""

    def test_train_export_evaluate(self):
        with tempfile.TemporaryDirectory() as tmp:
            data = os.path.join(tmp, "scenes")
            os.makedirs(data)
            rng = np.random.default_rng(0)
            for i in range(3):
                scene = np.full((480, 640, 3), 60, np.uint8)
                x, y = int(rng.integers(50, 500)), int(rng.integers(50, 400))
                cv2.rectangle(scene, (x, y), (x + 80, y + 20), (255, 255, 255), -1)
                cv2.imwrite(os.path.join(data, "s%d.png" % i), scene)
                with open(os.path.join(data, "s%d.txt" % i), "w") as f:
                    f.write("%d %d 81 21\n" % (x, y))
            run = os.path.join(tmp, "run")
            subprocess.run([sys.executable, os.path.join(TOOLS, "train.py"), "--train", data + ":2",
                            "--val", data, "--out", run, "--size", "64", "--batch", "2",
                            "--epochs", "1", "--epoch-size", "4", "--val-limit", "1",
                            "--workers", "0", "--threads", "1"], check=True,
                           stdout=subprocess.DEVNULL)
            self.assertTrue(os.path.isfile(os.path.join(run, "last.pt")))
            refused = subprocess.run([sys.executable, os.path.join(TOOLS, "train.py"), "--train",
                                      data, "--out", run, "--threads", "0"],
                                     capture_output=True, text=True)
            self.assertNotEqual(refused.returncode, 0)
            self.assertIn("--threads must be at least 1", refused.stderr)
            model_dir = os.path.join(tmp, "model")
            subprocess.run([sys.executable, os.path.join(TOOLS, "export.py"), model_dir,
                            "--checkpoint", os.path.join(run, "last.pt")], check=True,
                           stdout=subprocess.DEVNULL)
            result = subprocess.run([sys.executable, os.path.join(TOOLS, "evaluate.py"),
                                     "--model-dir", model_dir, data, "--at", "0.5"], check=True,
                                    capture_output=True, text=True)
            figures = re.search(r"pictures 3 plates 3 AP50 [0-9.]+ precision ([0-9.na]+) "
                                r"recall ([0-9.na]+) \(tp (\d+) fp (\d+) fn (\d+)", result.stdout)
            self.assertIsNotNone(figures, result.stdout)
            # The same threshold asked again gives the same figures.
            self.assertIn("at > 0.50: precision %s recall %s (tp %s fp %s fn %s)"
                          % figures.groups(), result.stdout)


class ReaderTrainingTest(unittest.TestCase):
    """The reader's crops are cut once; training then needs only them, not the pictures."""

    def test_cut_only_then_train_from_the_kept_crops(self):
        with tempfile.TemporaryDirectory() as tmp:
            data = os.path.join(tmp, "scenes")
            os.makedirs(data)
            for i, text in enumerate(("AB123", "7XY42")):
                scene = np.full((480, 640, 3), 60, np.uint8)
                cv2.rectangle(scene, (100, 100), (220, 130), (255, 255, 255), -1)
                cv2.putText(scene, text, (105, 125), cv2.FONT_HERSHEY_SIMPLEX, 0.8, (0, 0, 0), 2)
                cv2.imwrite(os.path.join(data, "s%d.png" % i), scene)
                with open(os.path.join(data, "s%d.txt" % i), "w") as f:
                    f.write("100 100 121 31 %s\n" % text)
            run = os.path.join(tmp, "run")
            common = [sys.executable, os.path.join(TOOLS, "train_reader.py"), "--out", run,
                      "--train", data + ":2", "--valid", data]
            subprocess.run(common + ["--cut-only", "--jobs", "2"], check=True,
                           stdout=subprocess.DEVNULL)
            kept = sorted(f for f in os.listdir(run) if f.startswith("crops-"))
            self.assertEqual(len(kept), 2)  # the training copies and the validation crops
            self.assertFalse(os.path.exists(os.path.join(run, "last.pt")))
            # Validated around the demo detector's boxes, and trained on crops around them too:
            # its two plates, found or not.
            detector = os.path.join(ROOT, "models", "lpd_cam")
            result = subprocess.run(common + ["--epochs", "1", "--batch", "2", "--detector",
                                              detector, "--train-detected", data],
                                    check=True, capture_output=True, text=True)
            self.assertIn("valid crops: 2 plates", result.stdout.replace(data, "crops"))
            self.assertRegex(result.stdout.replace(data, "crops"),
                             r"train crops: [0-2] crops around the detector's boxes")
            self.assertEqual(len([f for f in os.listdir(run) if f.startswith("detected-")]), 1)
            refused = subprocess.run(common + ["--train-detected", data], capture_output=True,
                                     text=True)
            self.assertNotEqual(refused.returncode, 0)
            self.assertIn("--train-detected needs --detector", refused.stderr)
            for name in os.listdir(data):
                os.remove(os.path.join(data, name))
            # A narrower network than the shipped one: its checkpoint keeps its widths, and
            # the export computes what it computes.
            result = subprocess.run(common + ["--epochs", "1", "--batch", "2",
                                              "--widths", "8,8,16,16,24"], check=True,
                                    capture_output=True, text=True)
            self.assertIn("crops: 4 crops", result.stdout.replace(data, "crops"))
            self.assertRegex(result.stdout, r"epoch 1 loss [0-9.]+ scenes [0-9.]+ mean")
            self.assertEqual(sorted(f for f in os.listdir(run) if f.startswith("crops-")), kept)
            last = os.path.join(run, "last.pt")
            self.assertEqual(reader_network.load_checkpoint(last)[0].widths, (8, 8, 16, 16, 24))
            exported = subprocess.run(
                [sys.executable, os.path.join(TOOLS, "export_reader.py"),
                 os.path.join(tmp, "reader"), "--checkpoint", last, "--checkpoint", last],
                capture_output=True, text=True)
            self.assertEqual(exported.returncode, 0, exported.stderr)
            refused = subprocess.run(common + ["--widths", "8,8,16"], capture_output=True,
                                     text=True)
            self.assertNotEqual(refused.returncode, 0)
            self.assertIn("--widths takes five positive channel counts", refused.stderr)
            # Trained on from the exported directory: its widths, batch normalisation frozen
            # (the statistics stay those of the pass-through start).
            os.remove(last)
            result = subprocess.run(common + ["--epochs", "1", "--batch", "2", "--init-dir",
                                              os.path.join(tmp, "reader")],
                                    capture_output=True, text=True)
            self.assertEqual(result.returncode, 0, result.stderr)
            model, data = reader_network.load_checkpoint(last)
            self.assertEqual(model.widths, (8, 8, 16, 16, 24))
            self.assertTrue(data["frozen_batch_norm"])
            self.assertTrue(torch.equal(model.features[0].bn.running_mean, torch.zeros(8)))
            for wrong, message in (([detector], "the plate reader has 11"),
                                   ([tmp], "No such file"),
                                   ([os.path.join(tmp, "reader"), "--init", last],
                                    "--resume, --init and --init-dir are alternatives")):
                refused = subprocess.run(common + ["--init-dir"] + wrong, capture_output=True,
                                         text=True)
                self.assertNotEqual(refused.returncode, 0)
                self.assertIn(message, refused.stderr)

    def test_crops_cut_with_other_box_errors_are_cut_again(self):
        jittered = train_reader.crops_path("run", "scenes", 2, True, 1000)
        exact = train_reader.crops_path("run", "scenes", 1, False, 0)
        with mock.patch.object(reader_data, "BOX_ERROR", (0.04, 0.07, 0.06, 0.09)):
            self.assertNotEqual(train_reader.crops_path("run", "scenes", 2, True, 1000), jittered)
            self.assertEqual(train_reader.crops_path("run", "scenes", 1, False, 0), exact)

    def test_kept_crops_are_cut_again_for_other_labels_or_another_detector(self):
        with tempfile.TemporaryDirectory() as tmp:
            folder, run = os.path.join(tmp, "scenes"), os.path.join(tmp, "run")
            os.makedirs(folder)
            os.makedirs(run)
            picture, labels = os.path.join(folder, "s.png"), os.path.join(folder, "s.txt")
            cv2.imwrite(picture, np.zeros((8, 8, 3), np.uint8))
            with open(labels, "w") as f:
                f.write("100 100 120 30 AB12CD\n")
            cuts = []

            def cut(folder, copies, rng, jitter):
                cuts.append(folder)
                return np.zeros((1, 32, 128), np.uint8), ["cut %d" % len(cuts)]

            def texts():
                return train_reader.cached_crops(run, folder, 1, False, 0)[1]

            with mock.patch.object(reader_data, "cut_folder", cut):
                self.assertEqual(texts(), ["cut 1"])
                self.assertEqual(texts(), ["cut 1"])  # kept
                with open(labels, "w") as f:  # the folder rendered again, other labels
                    f.write("100 100 120 30 XY98ZW\n")
                self.assertEqual(texts(), ["cut 2"])
                path = train_reader.crops_path(run, folder, 1, False, 0)
                np.savez(path, crops=np.zeros((1, 32, 128), np.uint8),
                         texts=np.array(["without a digest"]))
                self.assertEqual(texts(), ["cut 3"])  # kept before digests: cut again
                os.remove(picture)  # the pictures deleted once cut, then the folder
                self.assertEqual(texts(), ["cut 3"])
                os.remove(labels)
                os.rmdir(folder)
                self.assertEqual(texts(), ["cut 3"])

            os.makedirs(folder)
            cv2.imwrite(picture, np.zeros((8, 8, 3), np.uint8))
            with open(labels, "w") as f:
                f.write("100 100 120 30 AB12CD\n")
            detector = os.path.join(tmp, "detector")
            os.makedirs(detector)
            detected = []

            def cut_detected(folder, detect):
                detected.append(folder)
                return [np.zeros((32, 128), np.uint8)], ["AB12CD"]

            with mock.patch.object(reader_data, "cut_detected", cut_detected), \
                    mock.patch.object(train_reader, "camera_detector", lambda d: None):
                for weights, cuts_then in ((b"first", 1), (b"first", 1), (b"second", 2)):
                    for name in ("deploy.json", "deploy.params"):
                        with open(os.path.join(detector, name), "wb") as f:
                            f.write(weights)
                    crops, found, missed = train_reader.detected_crops(run, folder, detector)
                    self.assertEqual((len(detected), found, missed), (cuts_then, ["AB12CD"], 0))

    def test_box_errors_of_the_detection_that_overlaps_most(self):
        truth = [(100, 200, 100, 20)]  # left/top/width/height; centre (150, 210)
        cases = (  # detections (centre/size), expected rows
            ([(150, 210, 100, 20)], [(0, 0, 0, 0)]),
            ([(160, 212, 100, 20)], [(0.1, 0.1, 0, 0)]),
            ([(150, 210, 110, 18)], [(0, 0, np.log(1.1), np.log(0.9))]),
            ([(150, 230, 100, 20), (152, 210, 100, 20)], [(0.02, 0, 0, 0)]),  # the closer one
            ([(190, 210, 100, 20)], []),  # IoU 0.43: not found
            ([], []))
        for found, expected in cases:
            np.testing.assert_allclose(box_errors.box_errors(found, truth),
                                       np.array(expected).reshape(-1, 4), atol=1e-6)
        narrow = [(100, 200, reader_data.MIN_WIDTH - 1, 8)]
        self.assertEqual(len(box_errors.box_errors([(100 + 14.5, 204, 29, 8)], narrow)), 0)

    def test_training_boxes_err_as_box_errors_measures_the_set_errors(self):
        # The training crops' boxes, measured the way box_errors.py measures a detector's, err
        # by BOX_ERROR, whatever it is set to.
        truth = (100, 200, 120, 30)  # left/top/width/height
        centre = (160, 215, 120, 30)
        for errors in ((0.02, 0.045, 0.055, 0.09), (0.04, 0.07, 0.06, 0.09)):
            with mock.patch.object(reader_data, "BOX_ERROR", errors):
                rng = np.random.default_rng(3)
                boxes = [reader_data.jittered(centre, rng) for _ in range(20000)]
            measured = np.concatenate([box_errors.box_errors([b], [truth]) for b in boxes])
            self.assertGreater(len(measured), 19900)  # IoU above 0.5 for nearly all
            np.testing.assert_allclose(measured.std(axis=0), errors, rtol=0.04)

    def test_training_view_inverts_and_leaves_the_plain_share_without_effects(self):
        x = torch.rand(8, 1, 32, 128)
        generator = torch.Generator().manual_seed(1)
        view = train_reader.training_view(x.clone(), generator, inverted=1.0, plain=0.5)
        self.assertTrue(torch.equal(view[4:], 1 - x[4:]))  # negatives, nothing added
        for k in range(4):  # negatives with the camera effects
            self.assertFalse(torch.allclose(view[k], 1 - x[k], atol=1e-3))
        self.assertTrue(torch.equal(train_reader.training_view(x, generator, 0.0, 1.0), x))

    def test_detected_crops_are_cut_around_the_detection_the_plate_overlaps_most(self):
        with tempfile.TemporaryDirectory() as tmp:
            scene = np.random.default_rng(0).integers(0, 256, (480, 640, 3), np.uint8)
            cv2.imwrite(os.path.join(tmp, "s.png"), scene)
            with open(os.path.join(tmp, "s.txt"), "w") as f:
                f.write("100 100 120 30 FOUND1\n"     # found, by the better of two detections
                        "400 300 100 25 MISSED2\n"    # no detection overlaps it enough
                        "300 50 24 8 NARROW3\n"       # found, but too narrow to read
                        "50 400 80 20\n")             # no text: not read at all
            detections = [(161, 116, 124, 32), (150, 110, 130, 40), (452, 312, 40, 25),
                          (312, 54, 24, 8)]
            crops, texts = reader_data.cut_detected(tmp, lambda camera: detections)
            self.assertEqual(texts, ["FOUND1", "MISSED2", "NARROW3"])
            self.assertIsNone(crops[1])
            self.assertIsNone(crops[2])
            luma = reader_data.camera_luma(scene)
            np.testing.assert_array_equal(crops[0], reader_data.plate_crop(luma, detections[0]))

    def test_ctc_loss_leaves_out_the_hardest_crops(self):
        # Two crops read as their texts and two read as blanks: the blank ones cost the most.
        texts = ["AB1", "7XY", "AB1", "7XY"]
        logits = torch.full((4, reader_network.CLASSES, 2, 32), -10.0)
        logits[:, 0] = 10.0
        for n in (0, 1):
            for t, code in enumerate(reader_network.encode(texts[n])):
                logits[n, 0, 0, 2 * t] = -10.0
                logits[n, code, 0, 2 * t] = 10.0
        flat = torch.tensor([c for text in texts for c in reader_network.encode(text)])
        lengths = torch.tensor([len(text) for text in texts])
        whole = float(train_reader.ctc_loss(logits, flat, lengths))
        easy = float(train_reader.ctc_loss(logits[:2], flat[:6], lengths[:2]))
        hard = float(train_reader.ctc_loss(logits[2:], flat[6:], lengths[2:]))
        self.assertAlmostEqual(whole, (easy + hard) / 2, places=4)
        self.assertLess(easy, 1e-3)
        self.assertAlmostEqual(float(train_reader.ctc_loss(logits, flat, lengths, 0.5)), easy,
                               places=4)
        self.assertAlmostEqual(float(train_reader.ctc_loss(logits, flat, lengths, 0.25)),
                               (2 * easy + hard) / 3, places=3)


if __name__ == "__main__":
    unittest.main()
