// Reads the plates of labelled folders with the application's own code, as the camera would see
// each picture: stretched to 640x480, turned into YUYV, pre-processed on the (simulated)
// accelerator, detected, decoded, and each detection read by the plate reader (one picture, no
// voting). Per folder it prints
//   FOLDER: plates N, found F, read R (0.xxx), character error rate 0.xxx
//   reference tesseract: read R2 (0.xxx)
// where N counts the labelled plates with a text, a plate is found by a detection with IoU above
// 0.5 and read when that detection's reading is exactly its text; the character error rate is the
// edit distance of the readings (empty for a plate not found) over the texts' characters. The
// reference reads the same detected crops with Tesseract (one text line, A-Z and 0-9 only).
//
// Usage: read_plates [--verbose] [--by-width] [--run-dir DIR] FOLDER...
//   --verbose: a line per plate
//   --by-width: the folder's figures again for plates of each width in the camera picture
//     ("  plates 60-99 px wide: plates N, found F, read R (0.xxx)"), so that one can tell how
//     large plates must appear to be read
//   --run-dir: the directory holding lpd_cam/ and plate_reader/ (default: the build's run/)
#include <fcntl.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>
#include <tesseract/baseapi.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "app/kpxai_init.h"
#include "app/plate_reader.h"
#include "hostboard/uvc/yuyv.h"
#include "io/plate_crop.h"
#include "platform/devio.h"
#include "platform/hpal.h"
#include "postproc/detections.h"
#include "postproc/dfl_proc_yolov6.h"
#include "postproc/get_result.h"
#include "postproc/output_buffers.h"
#include "postproc/post_proc.h"
#include "runtime/KeloKpxRuntimeWrapper.h"
#include "runtime/PreRuntimeM7K.h"
#include "runtime/kpxai_driver.h"
#include "scenes/photo_backgrounds.h"
#include "scenes/scene_size.h"

extern KeloKpxRuntimeWrapper runtime;

namespace {

constexpr int W = 640, H = 480, INPUT = 640;

struct Tally {
    int plates = 0, found = 0, read = 0, tesseract = 0;
    size_t edits = 0, characters = 0;
};

// The plate widths in camera pixels at which --by-width starts a new band.
constexpr int BAND_STARTS[] = {0, 60, 100, 160};
constexpr size_t BANDS = std::size(BAND_STARTS);

size_t width_band(float width) {
    size_t band = 0;
    while (band + 1 < BANDS && width >= static_cast<float>(BAND_STARTS[band + 1])) ++band;
    return band;
}

void print_band(FILE* out, size_t band, const Tally& tally) {
    if (band == 0)
        fprintf(out, "  plates under %d px wide: ", BAND_STARTS[1]);
    else if (band + 1 < BANDS)
        fprintf(out, "  plates %d-%d px wide: ", BAND_STARTS[band], BAND_STARTS[band + 1] - 1);
    else
        fprintf(out, "  plates %d px wide and more: ", BAND_STARTS[band]);
    fprintf(out, "plates %d, found %d, read %d (%.3f)\n", tally.plates, tally.found, tally.read,
            tally.read / static_cast<double>(std::max(1, tally.plates)));
}

size_t edit_distance(const std::string& a, const std::string& b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// The picture's plates (left, top, width, height) as camera boxes (centre and size).
Box camera_box(const cv::Rect2f& plate, float sx, float sy) {
    return {(plate.x + plate.width / 2) * sx, (plate.y + plate.height / 2) * sy, plate.width * sx,
            plate.height * sy};
}

class Detector {
  public:
    bool open(const std::string& run_dir) {
        fd_ = devio::open(KPXAI_DEVICE_PATH, O_RDWR);
        if (fd_ < 0) return fail("cannot open the accelerator");
        const uint64_t start = init_kpxai(fd_);
        if (start == 0) return fail("cannot set up the accelerator");
        if (preruntime.Load(run_dir + "/lpd_cam/preprocess", 0xFFFFFFFF, 0) > 0)
            return fail("cannot load the pre-processing object set");
        if (!runtime.LoadModel(run_dir + "/lpd_cam", start)) return fail("cannot load the model");
        void* virt = nullptr;
        if (hpal_alloc_in_user_ext(&alloc_id_, INPUT * INPUT * 2, &phys_, &virt, 0, nullptr) != 0)
            return fail("cannot allocate the picture buffer");
        picture_ = static_cast<uint8_t*>(virt);
        // The rows below the camera picture keep the grey fill, as in the application.
        for (size_t i = 0; i + 1 < size_t{INPUT} * INPUT * 2; i += 2) {
            picture_[i] = 0x72;
            picture_[i + 1] = 0x80;
        }
        return true;
    }
    // The live detections of a 640x480 YUYV picture.
    std::vector<detection> detect(const std::vector<uint8_t>& yuyv) {
        std::memcpy(picture_, yuyv.data(), yuyv.size());
        hpal_flush(alloc_id_, 0, yuyv.size());
        s_preproc_param_t param{};
        param.input_address = phys_;
        void* out = nullptr;
        uint32_t out_size = 0;
        if (preruntime.Pre(&param, &out, &out_size) > 0) return {};
        runtime.SetInput<float>(0, static_cast<const float*>(out));
        runtime.Run(2);
        if (get_result() != 0) return {};
        dfl.DFL_Proc(output_dfl80, output_dfl40, output_dfl20, output_class80, output_class40,
                     output_class20, kpxai_output_buf);
        R_Post_Proc(kpxai_output_buf);
        plate_tracks.end_all();  // one picture at a time: no tracks across pictures
        plate_tracks.take_ended();
        std::lock_guard lock(mtx);
        std::vector<detection> live;
        for (const detection& d : det)
            if (d.prob != 0.0f) live.push_back(d);
        return live;
    }

  private:
    static bool fail(const char* what) {
        fprintf(stderr, "read_plates: %s\n", what);
        return false;
    }
    int fd_ = -1;
    uint32_t alloc_id_ = 0, phys_ = 0;
    uint8_t* picture_ = nullptr;
};

// Tesseract on the detected crop: the luma of the box with the reader's margins, enlarged three
// times so that its characters reach the height the engine expects.
std::string tesseract_reading(tesseract::TessBaseAPI& engine, const cv::Mat& luma, const Box& box) {
    cv::Rect area;
    if (!plate_crop_area(box, W, H, area)) return "";
    cv::Mat crop;
    cv::resize(luma(area), crop, cv::Size(), 3, 3, cv::INTER_CUBIC);
    engine.SetImage(crop.data, crop.cols, crop.rows, 1, static_cast<int>(crop.step));
    std::unique_ptr<char[]> text(engine.GetUTF8Text());
    std::string letters;
    for (const char* c = text.get(); c != nullptr && *c != '\0'; ++c)
        if ((*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9')) letters += *c;
    return letters;
}

struct Options {
    bool verbose = false, by_width = false;
};

bool read_folder(const std::string& folder, Detector& detector, PlateReader& reader,
                 tesseract::TessBaseAPI& engine, const Options& options, FILE* out) {
    std::vector<scenes::BackgroundPhoto> photos;
    std::string error;
    if (!scenes::load_background_folder(folder, photos, error)) {
        fprintf(stderr, "read_plates: %s\n", error.c_str());
        return false;
    }
    Tally tally, bands[BANDS];
    for (const scenes::BackgroundPhoto& photo : photos) {
        const cv::Mat original = cv::imread(photo.path, cv::IMREAD_COLOR);
        if (original.empty()) {
            fprintf(stderr, "read_plates: cannot read the picture %s\n", photo.path.c_str());
            return false;
        }
        cv::Mat picture;
        scenes::fit_picture(original, picture);
        std::vector<uint8_t> yuyv(static_cast<size_t>(W) * H * 2);
        hostboard::bgr_to_yuyv(picture, yuyv.data());
        cv::Mat luma(H, W, CV_8U);
        for (size_t i = 0; i < size_t{W} * H; ++i) luma.data[i] = yuyv[2 * i];
        const std::vector<detection> found = detector.detect(yuyv);
        const float sx = static_cast<float>(W) / original.cols;
        const float sy = static_cast<float>(H) / original.rows;
        for (size_t p = 0; p < photo.plates.size(); ++p) {
            const std::string& truth = photo.texts[p];
            if (truth.empty()) continue;
            const Box box = camera_box(photo.plates[p], sx, sy);
            Tally& band = bands[width_band(box.w)];
            ++tally.plates;
            ++band.plates;
            tally.characters += truth.size();
            const detection* best = nullptr;
            float best_iou = 0.5f;
            for (const detection& d : found) {
                const float iou = box_iou(d.bbox, box);
                if (iou > best_iou) {
                    best_iou = iou;
                    best = &d;
                }
            }
            std::string text, reference;
            float prob = 0;
            if (best != nullptr) {
                ++tally.found;
                ++band.found;
                const PlateReading reading = reader.read(yuyv.data(), best->bbox);
                text = reading.text;
                prob = reading.prob;
                reference = tesseract_reading(engine, luma, best->bbox);
                tally.read += text == truth;
                band.read += text == truth;
                tally.tesseract += reference == truth;
            }
            tally.edits += std::min(edit_distance(text, truth), truth.size());
            if (options.verbose)
                fprintf(out, "  %s: %s -> %s (%.3f)%s, tesseract %s\n",
                       std::filesystem::path(photo.path).filename().c_str(), truth.c_str(),
                       best ? text.c_str() : "(not found)", prob, text == truth ? " read" : "",
                       reference.c_str());
        }
    }
    const double n = std::max(1, tally.plates);
    fprintf(out, "%s: plates %d, found %d, read %d (%.3f), character error rate %.3f\n",
            folder.c_str(), tally.plates, tally.found, tally.read, tally.read / n,
            static_cast<double>(tally.edits) / std::max<size_t>(1, tally.characters));
    fprintf(out, "reference tesseract: read %d (%.3f)\n", tally.tesseract, tally.tesseract / n);
    if (options.by_width)
        for (size_t band = 0; band < BANDS; ++band) print_band(out, band, bands[band]);
    fflush(out);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    std::string run_dir = RUN_DIR;
    std::vector<std::string> folders;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--verbose") {
            options.verbose = true;
        } else if (arg == "--by-width") {
            options.by_width = true;
        } else if (arg == "--run-dir" && i + 1 < argc) {
            run_dir = argv[++i];
        } else if (arg.rfind("--", 0) == 0) {
            folders.clear();
            break;
        } else {
            folders.push_back(arg);
        }
    }
    if (folders.empty()) {
        fprintf(stderr, "usage: read_plates [--verbose] [--by-width] [--run-dir DIR] FOLDER...\n");
        return 2;
    }
    // The detection's log and console lines are the application's; this tool prints only its
    // figures, on the standard output it was given.
    FILE* out = fdopen(dup(STDOUT_FILENO), "w");
    if (out == nullptr || freopen("/dev/null", "w", stdout) == nullptr) {
        fprintf(stderr, "read_plates: cannot set up the output\n");
        return 1;
    }
    spdlog::set_default_logger(std::make_shared<spdlog::logger>(
        "logger", std::make_shared<spdlog::sinks::null_sink_mt>()));
    Detector detector;
    if (!detector.open(run_dir)) return 1;
    PlateReader reader;
    const int8_t loaded = reader.load(run_dir + "/plate_reader");
    if (loaded != 0) {
        if (loaded > 0)
            fprintf(stderr, "read_plates: no plate reader in %s/plate_reader\n", run_dir.c_str());
        return 1;
    }
    tesseract::TessBaseAPI engine;
    if (engine.Init(nullptr, "eng") != 0) {
        fprintf(stderr, "read_plates: cannot start tesseract (is tesseract-ocr-eng installed?)\n");
        return 1;
    }
    engine.SetPageSegMode(tesseract::PSM_SINGLE_LINE);
    engine.SetVariable("tessedit_char_whitelist", "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789");
    // Tesseract's own remarks on crops too small for it ("Image too small to scale!!") would
    // bury the figures; such a crop simply reads as nothing.
    engine.SetVariable("debug_file", "/dev/null");
    for (const std::string& folder : folders)
        if (!read_folder(folder, detector, reader, engine, options, out)) return 1;
    return 0;
}
