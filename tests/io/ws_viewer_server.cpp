// Test program for the browser test: serves the viewer page and keeps one JPEG frame and one
// detection document in a WebSocket server until SIGTERM or SIGINT; its state page reports one
// error that names the tag. The document's one box is track 1, read as "VIEW" and the tag, as a
// restarted camera numbers its tracks from 1 again. Its events page lists that track's end with
// a crop and a frame picture (in a temporary folder, removed at the end).
// The access settings come from the environment as the application's do (LPD_CAM_AUTH_FILE, ...).
// Usage: io_ws_viewer_server PORT TAG  (TAG is written into the picture and the label)
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "io/events_page.h"
#include "io/run_stats.h"
#include "io/server_access.h"
#include "io/ws_server.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s PORT TAG\n", argv[0]);
        return 2;
    }
    const int port = atoi(argv[1]);
    const std::string tag = argv[2];

    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);  // before the service thread exists

    cv::Mat picture(1080, 1920, CV_8UC3, cv::Scalar(40, 60, 30));
    cv::rectangle(picture, {1000, 580}, {1192, 640}, cv::Scalar(128, 128, 128), 4);
    cv::putText(picture, "viewer test " + tag, {100, 200}, cv::FONT_HERSHEY_SIMPLEX, 3,
                cv::Scalar(0, 240, 255), 6);
    std::vector<unsigned char> jpeg;
    cv::imencode(".jpg", picture, jpeg, {cv::IMWRITE_JPEG_QUALITY, 80});
    const std::string json =
        R"({"model":"yolox","w":1920,"h":1080,"boxes":[{"cls":0,"label":"License plate )" + tag +
        R"(","prob":0.873456,"x":320,"y":260,"w":96,"h":30,"track":1,"text":"VIEW)" + tag +
        R"(","text_prob":0.91}],"time_ms":{"pre":2.3,"inf":8.1,"post":1.5}})";

    ServerAccess access;
    std::vector<std::string> warnings;
    if (const std::string problem = read_server_access(access, warnings); !problem.empty()) {
        fprintf(stderr, "[ERROR] %s\n", problem.c_str());
        return 1;
    }
    g_ws.setAccess(std::move(access));
    char folder_pattern[] = "/tmp/viewer-events-XXXXXX";
    const std::string folder = mkdtemp(folder_pattern);
    cv::Mat crop(40, 120, CV_8UC3, cv::Scalar(230, 230, 230));
    cv::putText(crop, "VIEW" + tag, {6, 28}, cv::FONT_HERSHEY_SIMPLEX, 0.8, cv::Scalar(0, 0, 0), 2);
    cv::imwrite(folder + "/20260101T000000.000Z-t1-crop.jpg", crop);
    cv::imwrite(folder + "/20260101T000000.000Z-t1-frame.jpg", picture);
    EventsPage events(folder);
    events.add(R"({"type":"end","camera":"viewer","track":1,"start":"2026-01-01T00:00:00.000Z",)"
               R"("end":"2026-01-01T00:00:02.000Z","time":"2026-01-01T00:00:02.000Z",)"
               R"("box":{"x":320,"y":260,"w":96,"h":30},"score":0.873,"text":"VIEW)" + tag +
               R"(","text_prob":0.91,"pictures":{"crop":"20260101T000000.000Z-t1-crop.jpg",)"
               R"("frame":"20260101T000000.000Z-t1-frame.jpg"}})");
    g_ws.setEventsPage(&events);

    if (!g_ws.start(port, &g_stats)) {
        fprintf(stderr, "[ERROR] cannot listen on port %d\n", port);
        std::filesystem::remove_all(folder);
        return 1;
    }
    g_ws.setFrame(jpeg);
    g_ws.setJSON(json);
    g_stats.error("viewer test error " + tag);
    printf("ready on port %d\n", port);
    fflush(stdout);

    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    g_ws.stop();
    std::filesystem::remove_all(folder);
    return 0;
}
