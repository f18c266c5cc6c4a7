#include "app/image_thread.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "app/handover.h"
#include "app/json_document.h"
#include "app/presentation.h"
#include "app/stage_times.h"
#include "app/termination.h"
#include "io/image_yolov6.h"
#include "io/run_stats.h"
#include "io/ws_server.h"
#include "postproc/detections.h"

extern Image img;

namespace {

std::string document_of_latest() {
    std::vector<detection> list;
    {
        std::lock_guard lock(mtx);
        list = det;
    }
    return json_document(list, pre_time.load(std::memory_order_relaxed),
                         ai_time.load(std::memory_order_relaxed),
                         post_time.load(std::memory_order_relaxed));
}

void present_one_picture(cv::Mat& bgr, std::vector<unsigned char>& jpeg) {
    img.convert_format();
    draw_bounding_box();
    img.convert_size(640, 1280, 480, 960, true);
    print_result(&img);

    cv::Mat frame(1080, 1920, CV_8UC4, img.get_img(img.get_buf_id()));
    cv::cvtColor(frame, bgr, cv::COLOR_BGRA2BGR);
    // A failed encoding leaves the vector empty; the server sends nothing for an empty frame.
    cv::imencode(".jpg", bgr, jpeg, {cv::IMWRITE_JPEG_QUALITY, 80});
    g_ws.setFrame(jpeg);
    g_ws.setJSON(document_of_latest());
}

}  // namespace

void* R_Img_Thread(void*) {
    printf("Image Thread Starting\n");
    cv::Mat bgr;  // kept across frames: the conversion reuses its memory
    std::vector<unsigned char> jpeg;
    for (;;) {
        if (termination_test() != LoopState::running) break;
        if (!img_obj_ready.load(std::memory_order_acquire)) {
            usleep(1000);
            continue;
        }
        present_one_picture(bgr, jpeg);
        g_stats.framePresented();
        img_obj_ready.store(false, std::memory_order_release);
        usleep(1000);
    }
    img_obj_ready.store(false, std::memory_order_release);
    printf("Img Thread Terminated\n");
    pthread_exit(nullptr);
}
