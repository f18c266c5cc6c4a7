/*
 * Polls for a camera picture, draws on it, enlarges it and publishes it with the latest
 * detections, until termination is requested. The capture thread fills img and sets img_obj_ready;
 * this thread clears the flag when done, so only one of them works on img at a time.
 */
#include "app/image_thread.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <vector>

#include "app/frame_publisher.h"
#include "app/handover.h"
#include "app/json_document.h"
#include "app/output_frame.h"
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
    std::vector<PlateLabel> labels;
    {
        // One lock covers both copies, so the labels match the detections. The JSON is built after
        // it is released, and the stage times, read separately, may belong to another cycle.
        std::lock_guard lock(mtx);
        list = det;
        labels = det_labels;
    }
    return json_document(list, labels, pre_time.load(std::memory_order_relaxed),
                         ai_time.load(std::memory_order_relaxed),
                         post_time.load(std::memory_order_relaxed));
}

void present_one_picture(FramePublisher& publisher) {
    img.convert_format();
    draw_bounding_box();
    img.convert_size(640, 1280, 480, 960, true);
    print_result(&img);
    publisher.publish(img.frame_to_encode(), document_of_latest());
}

}  // namespace

void* R_Img_Thread(void*) {
    printf("Image Thread Starting\n");
    FramePublisher publisher(output_frame_w, output_frame_h, g_ws, g_stats);
    for (;;) {
        if (termination_test() != LoopState::running) break;
        if (!img_obj_ready.load(std::memory_order_acquire)) {
            usleep(1000);
            continue;
        }
        present_one_picture(publisher);
        // Cleared only after publishing, because the capture thread may overwrite img as soon as
        // it sees false.
        img_obj_ready.store(false, std::memory_order_release);
        usleep(1000);
    }
    img_obj_ready.store(false, std::memory_order_release);
    printf("Img Thread Terminated\n");
    pthread_exit(nullptr);
}
