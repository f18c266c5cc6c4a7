// A folder of pictures as a camera source: each picture, sorted by name, for one second.
#include <algorithm>
#include <filesystem>
#include <opencv2/imgcodecs.hpp>

#include "hostboard/uvc/sources/frame_source.h"

namespace hostboard {
namespace {

// Counted in frames, not in time: a picture lasts one second at 30 frames per second.
constexpr uint64_t FRAMES_PER_PICTURE = 30;

// Keeps the last fitted picture, so a file is decoded when the index changes and not for every
// frame. The file list must not be empty, because render() takes a remainder by its size; the
// factory below ensures this.
class PictureFolderSource : public FrameSource {
  public:
    explicit PictureFolderSource(std::vector<std::string> files) : files_(std::move(files)) {}

    void render(uint64_t frame, cv::Mat& picture, std::vector<cv::Rect2f>& plates,
                std::vector<std::string>& texts) override {
        texts.clear();
        plates.clear();
        // With three files, frames 0 to 29 show the first one; frame 95 gives 95 / 30 = 3 and 3 %
        // 3 = 0, the first one again.
        const size_t index = (frame / FRAMES_PER_PICTURE) % files_.size();
        if (index != shown_) {
            cv::Mat decoded = cv::imread(files_[index], cv::IMREAD_COLOR);
            if (decoded.empty()) {
                current_ = cv::Mat::zeros(SOURCE_HEIGHT, SOURCE_WIDTH, CV_8UC3);
            } else {
                scenes::fit_picture(decoded, current_);
            }
            // Also set after a failed decode, so a broken file is not read again for each frame of
            // its turn.
            shown_ = index;
        }
        // A real copy, so a caller that draws on its picture does not change the kept one.
        current_.copyTo(picture);
    }

  private:
    std::vector<std::string> files_;
    // Matches no real index, so the first call to render() always decodes.
    size_t shown_ = SIZE_MAX;
    cv::Mat current_;
};

bool is_picture(const std::filesystem::path& path) {
    std::string ext = path.extension().string();
    // Lower case makes "A.JPG" count as a picture. The unsigned char matters because tolower is
    // undefined for negative values.
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    return ext == ".png" || ext == ".jpg" || ext == ".jpeg" || ext == ".bmp" || ext == ".ppm" ||
           ext == ".pgm" || ext == ".tif" || ext == ".tiff" || ext == ".webp";
}

}  // namespace

std::unique_ptr<FrameSource> make_picture_folder_source(const std::string& path,
                                                        std::string& error) {
    std::error_code ec;
    std::vector<std::string> files;
    // The error_code forms report an unreadable folder through `error` instead of throwing. The
    // iterator promises no order, which is why the list is sorted afterwards; the sort compares
    // text, so "10.png" comes before "2.png".
    for (std::filesystem::directory_iterator it(path, ec), end; !ec && it != end;
         it.increment(ec)) {
        if (it->is_regular_file(ec) && is_picture(it->path())) files.push_back(it->path().string());
    }
    if (ec) {
        error = "cannot read the folder \"" + path + "\": " + ec.message();
        return nullptr;
    }
    // Keep only files in a format OpenCV reads; a picture that still fails to decode shows black.
    std::sort(files.begin(), files.end());
    std::erase_if(files, [](const std::string& file) { return !cv::haveImageReader(file); });
    if (files.empty()) {
        error = "no pictures in the folder \"" + path + "\"";
        return nullptr;
    }
    return std::make_unique<PictureFolderSource>(std::move(files));
}

}  // namespace hostboard
