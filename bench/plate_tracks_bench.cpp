// Tracks and plate reading in the whole application on the host board's moving scene, measured
// against the camera's truth: runs build/app_yolov6_cam with the plate reader, then the same run
// without it, and prints
//   - identity switches (a track that carried one plate carries another) and broken tracks (a
//     plate passage that gets a further track) per 100 plate passages,
//   - plate passages whose track showed a text, and those whose text was exactly the plate's,
//   - the post-processing stage (mean, median, 95th percentile) and the analysed frames per
//     second with and without the reader: the difference of the stage's means is what reading
//     costs per analysed frame.
// The analysed frame is not named in a document: the truth frame delivered in the two seconds
// before it whose plates the boxes fit best is taken as it (as the scene detection test does).
//
// With --pictures DIR the camera shows the folder's pictures instead, each for a second (e.g.
// scenes with four plates each): there is no truth to follow the tracks by, and only the reading
// cost and the analysed frames per second are printed.
//
// --verbose adds, for the run with the reader, a line per identity switch and broken track and
// the last text shown of each plate passage.
//
// Usage: plate_tracks_bench [--seconds S] [--pictures DIR] [--verbose]   (default 60 s per run)
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "pipeline_run.h"
#include "pipeline_stats.h"

namespace {

struct Figures {
    size_t passages = 0, switches = 0, broken = 0, shown = 0, exact = 0, wrong = 0;
    double post_median_ms = 0, post_mean_ms = 0, post_p95_ms = 0, analysed_fps = 0;
    bool ok = false;
    std::vector<std::string> details;  // one line per switch, broken track and text shown
};

// Pairs of (truth plate, document box) with IoU above 0.5, the largest overlaps first.
std::vector<std::pair<const PlateBox*, const PlateBox*>> pairs_of(
    const std::vector<PlateBox>& boxes, const std::vector<PlateBox>& plates) {
    std::vector<std::pair<const PlateBox*, const PlateBox*>> pairs;
    std::vector<bool> used(boxes.size());
    for (const PlateBox& plate : plates) {
        size_t best = boxes.size();
        float best_iou = 0.5f;
        for (size_t i = 0; i < boxes.size(); ++i) {
            const float o = iou(boxes[i], plate);
            if (!used[i] && o > best_iou) {
                best_iou = o;
                best = i;
            }
        }
        if (best < boxes.size()) {
            used[best] = true;
            pairs.emplace_back(&plate, &boxes[best]);
        }
    }
    return pairs;
}

// The truth frame a document shows: delivered in the two seconds before it, with the most plates
// that its boxes find.
const TruthFrame* frame_of(const DocumentBoxes& d, const std::vector<TruthFrame>& truth) {
    const TruthFrame* best = nullptr;
    size_t most = 0;
    for (const TruthFrame& f : truth) {
        if (f.delivered_us > d.time_us || f.delivered_us < d.time_us - 2'000'000) continue;
        const size_t found = pairs_of(d.boxes, f.plates).size();
        if (found > most || (found == most && found > 0)) {
            most = found;
            best = &f;
        }
    }
    return best;
}

Figures measure(const PipelineRunOptions& options) {
    Figures figures;
    const PipelineRecord record = run_pipeline(options);
    if (!record.started) return figures;
    const std::vector<TruthFrame> truth = parse_truth(record.truth_text);
    size_t bad = 0;
    const std::vector<DocumentBoxes> documents = parse_documents(record.documents, bad);

    std::map<std::string, uint64_t> track_of;     // passage (its plate's text) -> latest track
    std::map<uint64_t, std::string> passage_of;  // track -> the passage it first carried
    std::map<std::string, std::string> read;      // passage -> the latest text shown
    for (const DocumentBoxes& d : documents) {
        const TruthFrame* frame = frame_of(d, truth);
        if (frame == nullptr) continue;
        for (const auto& [plate, box] : pairs_of(d.boxes, frame->plates)) {
            if (plate->text.empty() || box->track == 0) continue;
            const auto owner = passage_of.emplace(box->track, plate->text).first;
            if (owner->second != plate->text) {
                ++figures.switches;  // the track moved to another plate
                figures.details.push_back("identity switch: track " + std::to_string(box->track) +
                                          " from " + owner->second + " to " + plate->text);
                owner->second = plate->text;
            }
            const auto seen = track_of.find(plate->text);
            if (seen == track_of.end()) {
                ++figures.passages;
            } else if (seen->second != box->track && passage_of[box->track] == plate->text &&
                       box->track > seen->second) {
                ++figures.broken;  // the passage continues on a new track
                figures.details.push_back("broken track: " + plate->text + " from track " +
                                          std::to_string(seen->second) + " to " +
                                          std::to_string(box->track));
            }
            track_of[plate->text] = box->track;
            if (!box->text.empty()) read[plate->text] = box->text;
        }
    }
    for (const auto& [plate, text] : read) {
        ++figures.shown;
        figures.exact += text == plate;
        figures.wrong += text != plate;
        figures.details.push_back("plate " + plate + ": text shown " + text);
    }

    std::vector<double> post;
    for (const CycleTimes& c : parse_log(record.log_text, record.realtime_minus_monotonic_us)) {
        if (c.time_us >= record.window_start_us && c.time_us <= record.window_end_us)
            post.push_back(c.post_ms);
    }
    figures.post_median_ms = percentile(post, 50);
    figures.post_p95_ms = percentile(post, 95);
    for (const double ms : post) figures.post_mean_ms += ms / static_cast<double>(post.size());
    const double seconds = (record.window_end_us - record.window_start_us) / 1e6;
    figures.analysed_fps = seconds > 0 ? post.size() / seconds : 0;
    figures.ok = true;
    return figures;
}

double per_100(size_t count, size_t passages) {
    return passages > 0 ? 100.0 * count / passages : 0.0;
}

void print_tracks(const Figures& with, const Figures& without) {
    std::printf("plate passages %zu: identity switches %zu (%.1f per 100), broken tracks %zu "
                "(%.1f per 100)\n",
                with.passages, with.switches, per_100(with.switches, with.passages), with.broken,
                per_100(with.broken, with.passages));
    std::printf("without the reader: passages %zu, identity switches %zu, broken tracks %zu\n",
                without.passages, without.switches, without.broken);
    std::printf("passages with a text shown %zu: exactly the plate's %zu, another text %zu\n",
                with.shown, with.exact, with.wrong);
}

void print_costs(const Figures& with, const Figures& without) {
    std::printf("post-processing (reading included) mean / median / 95th percentile: with the "
                "reader %.2f / %.2f / %.2f ms, without %.2f / %.2f / %.2f ms\n",
                with.post_mean_ms, with.post_median_ms, with.post_p95_ms, without.post_mean_ms,
                without.post_median_ms, without.post_p95_ms);
    std::printf("reading costs %.2f ms per analysed frame on average (difference of the means)\n",
                with.post_mean_ms - without.post_mean_ms);
    std::printf("analysed frames per second: with the reader %.1f, without %.1f (ratio %.2f)\n",
                with.analysed_fps, without.analysed_fps,
                without.analysed_fps > 0 ? with.analysed_fps / without.analysed_fps : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
    PipelineRunOptions options;
    options.binary = APP_BINARY;
    options.run_dir = RUN_DIR;
    options.seconds = 60;
    std::string pictures;
    bool verbose = false;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--seconds" && i + 1 < argc) {
            options.seconds = std::atof(argv[++i]);
        } else if (std::string(argv[i]) == "--pictures" && i + 1 < argc) {
            pictures = argv[++i];
        } else if (std::string(argv[i]) == "--verbose") {
            verbose = true;
        } else {
            std::fprintf(stderr,
                         "usage: plate_tracks_bench [--seconds S] [--pictures DIR] [--verbose]\n");
            return 2;
        }
    }
    // The application runs in a run directory of its own: the folder is given to it whole.
    if (!pictures.empty())
        options.env.emplace_back("HOSTBOARD_CAMERAS",
                                 "0:uvcvideo:dir=" + std::filesystem::absolute(pictures).string());
    std::printf("running %s for %.0f s with the plate reader, then without, on %s ...\n",
                options.binary.c_str(), options.seconds,
                pictures.empty() ? "the moving scene" : pictures.c_str());
    std::fflush(stdout);
    const Figures with = measure(options);
    options.reader = false;
    const Figures without = measure(options);
    if (!with.ok || !without.ok) {
        std::fprintf(stderr, "plate_tracks_bench: a run did not start\n");
        return 1;
    }
    if (pictures.empty()) print_tracks(with, without);
    if (verbose && pictures.empty())
        for (const std::string& line : with.details) std::printf("  %s\n", line.c_str());
    print_costs(with, without);
    return 0;
}
