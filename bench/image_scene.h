// A camera-like 640x480 YUYV frame for the picture benchmarks: a street scene with a car, a
// plate and sensor noise, so that conversion and JPEG sizes resemble a real camera's.
#pragma once

#include <algorithm>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <vector>

inline std::vector<unsigned char> camera_like_yuyv_frame(int width = 640, int height = 480) {
    cv::Mat bgr(height, width, CV_8UC3);
    for (int y = 0; y < height; ++y)  // sky to road
        bgr.row(y).setTo(y < height / 2 ? cv::Scalar(200 - y / 3, 170 - y / 4, 140)
                                        : cv::Scalar(90, 95, 100));
    cv::rectangle(bgr, {150, 200}, {500, 400}, cv::Scalar(40, 40, 160), cv::FILLED);  // car
    cv::rectangle(bgr, {180, 150}, {470, 230}, cv::Scalar(60, 60, 120), cv::FILLED);
    cv::circle(bgr, {210, 400}, 35, cv::Scalar(20, 20, 20), cv::FILLED);
    cv::circle(bgr, {440, 400}, 35, cv::Scalar(20, 20, 20), cv::FILLED);
    cv::rectangle(bgr, {275, 330}, {375, 360}, cv::Scalar(240, 240, 240), cv::FILLED);  // plate
    cv::putText(bgr, "AB 1234", {282, 353}, cv::FONT_HERSHEY_SIMPLEX, 0.6, cv::Scalar(0, 0, 0), 2);
    cv::Mat noise(height, width, CV_16SC3);
    cv::randn(noise, 0, 6);
    cv::Mat noisy;
    bgr.convertTo(noisy, CV_16SC3);
    noisy += noise;
    noisy.convertTo(bgr, CV_8UC3);

    // BGR to limited-range YUV, chroma averaged over each pixel pair.
    std::vector<unsigned char> yuyv(static_cast<size_t>(width) * height * 2);
    auto luma = [](const cv::Vec3b& p) {
        return (66 * p[2] + 129 * p[1] + 25 * p[0] + 128) / 256 + 16;
    };
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; x += 2) {
            const cv::Vec3b a = bgr.at<cv::Vec3b>(y, x), b = bgr.at<cv::Vec3b>(y, x + 1);
            const int r = (a[2] + b[2]) / 2, g = (a[1] + b[1]) / 2, bl = (a[0] + b[0]) / 2;
            unsigned char* out = &yuyv[(static_cast<size_t>(y) * width + x) * 2];
            out[0] = static_cast<unsigned char>(luma(a));
            out[1] = static_cast<unsigned char>(
                std::clamp((-38 * r - 74 * g + 112 * bl + 128) / 256 + 128, 0, 255));
            out[2] = static_cast<unsigned char>(luma(b));
            out[3] = static_cast<unsigned char>(
                std::clamp((112 * r - 94 * g - 18 * bl + 128) / 256 + 128, 0, 255));
        }
    return yuyv;
}
