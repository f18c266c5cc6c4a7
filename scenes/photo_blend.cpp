#include "scenes/photo_blend.h"

#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>
#include <vector>

namespace scenes {
namespace {

constexpr double REBLUR_SIGMA = 1.5;  // the known blur the edges are compared against
constexpr double MAX_BLUR_SIGMA = 5.0;
constexpr double MAX_NOISE_SIGMA = 8.0;  // fine texture counts as noise too; keep plates legible

cv::Mat grey_of(const cv::Mat& bgr) {
    cv::Mat grey, grey_f;
    cv::cvtColor(bgr, grey, cv::COLOR_BGR2GRAY);
    grey.convertTo(grey_f, CV_32F);
    return grey_f;
}

cv::Mat gradient_magnitude(const cv::Mat& grey) {
    cv::Mat dx, dy, magnitude;
    cv::Sobel(grey, dx, CV_32F, 1, 0);
    cv::Sobel(grey, dy, CV_32F, 0, 1);
    cv::magnitude(dx, dy, magnitude);
    return magnitude;
}

float quantile(std::vector<float> values, double q) {
    if (values.empty()) return 0;
    const auto at = values.begin() + static_cast<std::ptrdiff_t>(q * (values.size() - 1));
    std::nth_element(values.begin(), at, values.end());
    return *at;
}

std::vector<float> interior_values(const cv::Mat& m) {
    std::vector<float> values;
    if (m.rows < 3 || m.cols < 3) return values;
    values.reserve(static_cast<size_t>(m.rows - 2) * (m.cols - 2));
    for (int y = 1; y + 1 < m.rows; ++y) {
        const float* row = m.ptr<float>(y);
        values.insert(values.end(), row + 1, row + m.cols - 1);
    }
    return values;
}

double luma(const cv::Scalar& bgr) { return 0.114 * bgr[0] + 0.587 * bgr[1] + 0.299 * bgr[2]; }

// Per-channel gains that light a plate at `area` as the photo is lit there: its brightness
// from the surroundings (a little softened, as plates outshine most of a scene), its colour cast
// mostly from the whole photo (grey world) and a little from the surroundings.
cv::Scalar lighting_gains(const cv::Mat& photo, const cv::Rect& area, const PhotoLook& look,
                          cv::RNG& rng) {
    const int grow = std::max(area.width, area.height) / 2 + 8;
    const cv::Rect around =
        cv::Rect(area.x - grow, area.y - grow, area.width + 2 * grow, area.height + 2 * grow) &
        cv::Rect(0, 0, photo.cols, photo.rows);
    const cv::Scalar local = around.empty() ? look.mean : cv::mean(photo(around));
    const double local_luma = std::max(1.0, luma(local));
    const double global_luma = std::max(1.0, luma(look.mean));
    const double brightness =
        std::clamp(std::pow(local_luma / 120.0, 0.75), 0.25, 1.1) * rng.uniform(0.92, 1.05);
    cv::Scalar gains;
    for (int c = 0; c < 3; ++c) {
        const double cast = std::pow(std::max(1.0, look.mean[c]) / global_luma, 0.6) *
                            std::pow(std::max(1.0, local[c]) / local_luma, 0.25);
        gains[c] = brightness * std::clamp(cast, 0.8, 1.25);
    }
    return gains;
}

}  // namespace

double estimate_blur_sigma(const cv::Mat& bgr) {
    if (bgr.rows < 8 || bgr.cols < 8) return 0;
    const cv::Mat grey = grey_of(bgr);
    const cv::Mat sharp = gradient_magnitude(grey);
    cv::Mat softened;
    cv::GaussianBlur(grey, softened, cv::Size(0, 0), REBLUR_SIGMA);
    const cv::Mat soft = gradient_magnitude(softened);

    // The strongest edges: local maxima of the gradient near the top of its range. A step blurred
    // by sigma has a peak gradient proportional to 1 / sigma, and after the further blur to
    // 1 / sqrt(sigma^2 + REBLUR^2); their ratio gives sigma.
    const float top = quantile(interior_values(sharp), 0.995);
    if (top < 40) return 0;  // no edge of even ten grey levels
    cv::Mat peaks;
    cv::dilate(sharp, peaks, cv::Mat());
    std::vector<float> sigmas;
    for (int y = 1; y + 1 < grey.rows; ++y) {
        const float* s = sharp.ptr<float>(y);
        const float* p = peaks.ptr<float>(y);
        const float* b = soft.ptr<float>(y);
        for (int x = 1; x + 1 < grey.cols; ++x) {
            if (s[x] < 0.3f * top || s[x] < p[x] || b[x] <= 0) continue;
            const double ratio = s[x] / b[x];
            sigmas.push_back(ratio <= 1.0001 ? static_cast<float>(MAX_BLUR_SIGMA)
                                             : static_cast<float>(std::min(
                                                   MAX_BLUR_SIGMA,
                                                   REBLUR_SIGMA / std::sqrt(ratio * ratio - 1))));
        }
    }
    return quantile(std::move(sigmas), 0.5);
}

double estimate_noise_sigma(const cv::Mat& bgr) {
    if (bgr.rows < 8 || bgr.cols < 8) return 0;
    // A kernel blind to planes and ramps: on Gaussian noise of sigma its response has the
    // deviation 6 sigma; the median keeps the edges, a minority of pixels, out of the estimate.
    static const float kernel_values[9] = {1, -2, 1, -2, 4, -2, 1, -2, 1};
    const cv::Mat kernel(3, 3, CV_32F, const_cast<float*>(kernel_values));
    cv::Mat response;
    cv::filter2D(grey_of(bgr), response, CV_32F, kernel);
    response = cv::abs(response);
    return quantile(interior_values(response), 0.5) / (6 * 0.6745);
}

PhotoLook measure_photo(const cv::Mat& bgr) {
    PhotoLook look;
    look.blur_sigma = estimate_blur_sigma(bgr);
    look.noise_sigma = estimate_noise_sigma(bgr);
    look.mean = cv::mean(bgr);
    return look;
}

void paste_matched(cv::Mat& photo, const Sprite& sprite, cv::Point where, const PhotoLook& look,
                   cv::RNG& rng) {
    const cv::Rect placed(where, sprite.picture.size());
    cv::Mat lit;
    sprite.picture.convertTo(lit, CV_32FC3);
    cv::multiply(lit, lighting_gains(photo, placed, look, rng), lit);
    lit.convertTo(lit, CV_8UC3);

    // The plate is drawn sharp: blur it by what its edges lack against the photo's.
    const double own = estimate_blur_sigma(sprite.picture);
    const double extra =
        std::min(MAX_BLUR_SIGMA, std::sqrt(std::max(0.0, look.blur_sigma * look.blur_sigma -
                                                             own * own)));
    const int pad = cvCeil(3 * extra) + 2;
    const cv::Rect area = cv::Rect(placed.x - pad, placed.y - pad, placed.width + 2 * pad,
                                   placed.height + 2 * pad) &
                          cv::Rect(0, 0, photo.cols, photo.rows);
    if (area.empty()) return;

    // Composite, then blur the composite so that the plate's border blends with the photo, and
    // keep the blurred result where the (equally blurred) coverage says the sprite is.
    cv::Mat composite = photo(area).clone();
    const cv::Point offset = where - area.tl();
    blit_sprite(composite, lit, sprite.alpha, offset);
    cv::Mat weight = cv::Mat::zeros(area.size(), CV_32F);
    const cv::Rect inside = cv::Rect(offset, sprite.alpha.size()) & cv::Rect(cv::Point(), area.size());
    cv::Mat weight_inside = weight(inside);
    sprite.alpha(cv::Rect(inside.tl() - offset, inside.size()))
        .convertTo(weight_inside, CV_32F, 1.0 / 255);
    cv::Mat before, after;
    photo(area).convertTo(before, CV_32FC3);
    composite.convertTo(after, CV_32FC3);
    if (extra > 0.15) {
        cv::GaussianBlur(after, after, cv::Size(0, 0), extra);
        cv::GaussianBlur(weight, weight, cv::Size(0, 0), extra);
    }
    // The photo's noise, mostly in brightness, on the plate only.
    const double noise = std::min(MAX_NOISE_SIGMA, look.noise_sigma);
    cv::Mat grain(area.size(), CV_32FC3, cv::Scalar::all(0));
    if (noise > 0.2) {
        cv::Mat luma_noise(area.size(), CV_32F), colour_noise(area.size(), CV_32FC3);
        rng.fill(luma_noise, cv::RNG::NORMAL, 0, noise * 0.9);
        rng.fill(colour_noise, cv::RNG::NORMAL, 0, noise * 0.4);
        cv::Mat channels[3] = {luma_noise, luma_noise, luma_noise};
        cv::merge(channels, 3, grain);
        grain += colour_noise;
    }
    cv::Mat weight3;
    cv::Mat weights[3] = {weight, weight, weight};
    cv::merge(weights, 3, weight3);
    cv::Mat result = before + weight3.mul(after - before + grain);
    cv::Mat target = photo(area);
    result.convertTo(target, CV_8UC3);
}

}  // namespace scenes
