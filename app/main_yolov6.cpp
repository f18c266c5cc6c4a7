// Process entry: start-up, the main process loop, and shutdown in the reverse order.
#include <fcntl.h>
#include <pthread.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "app/arguments.h"
#include "app/define.h"
#include "app/end_record.h"
#include "app/kbhit_thread.h"
#include "app/kpxai_init.h"
#include "app/log_file.h"
#include "app/main_process.h"
#include "app/pipeline.h"
#include "app/standard_streams.h"
#include "app/stop_signals.h"
#include "app/termination.h"
#include "app/wait_join.h"
#include "app/worker_wait.h"
#include "io/run_stats.h"
#include "platform/devio.h"
#include "runtime/kpxai_driver.h"

namespace {

pthread_t kbhit_thread;

// Shutdown steps, numbered as they run; a failed start-up step enters the sequence at the step
// that releases the last thing it acquired.
enum ShutdownStep {
    join_pipeline = 2,
    join_kbhit,
    stop_server,
    destroy_semaphore,
    close_camera,
    close_device,
    end,
};

void print_banner() {
    const char* const stars = "************************************************";
    printf("TQ/M7K KPX-AI Sample Application\n");
    printf("Model : metiuan Detection YOLOv6 | %s\n", model_dir.c_str());
    printf("Input : %s\n", "USB Camera");
    spdlog::info(stars);
    spdlog::info("  TQ/M7K KPX-AI Sample Application");
    spdlog::info("  Model : metiuan Detection YOLOv6 | {}", model_dir);
    spdlog::info("  Input : {}", "USB Camera");
    spdlog::info(stars);
    printf("Argument : <KPX0_max_freq_factor> = %d\n", kpx_max_freq);
    printf("Argument : <ORVA_freq_factor> = %d\n", kpxai_freq);
}

// Why this run ends, for the pages of the next start: the last error the pipeline recorded, else a
// stop that was asked for, else a failed start-up or shutdown step (its message is on the console).
std::string end_reason(uint8_t status) {
    const LastError last = g_stats.lastError();
    if (!last.text.empty()) return last.text;
    if (status == 0) return "Stopped on request.";
    return "A start-up or shutdown step failed; its message is on the console.";
}

int shut_down(ShutdownStep from, int8_t status, int fd) {
    start_up_ended();
    switch (from) {
        case join_pipeline:
            if (pipeline_join_threads() != 0) status = -1;
            [[fallthrough]];
        case join_kbhit:
            if (join_or_report(&kbhit_thread, 5,
                               "[ERROR] Failed to exit Key Hit Thread on time.\n") != 0) {
                status = -1;
            }
            [[fallthrough]];
        case stop_server:
            pipeline_stop_server();
            [[fallthrough]];
        case destroy_semaphore:
            // A thread that missed its join may still use the semaphore and the camera: they are
            // left as they are, and the process ends below without destroying static objects.
            if (!join_failed()) sem_destroy(&terminate_req_sem);
            [[fallthrough]];
        case close_camera:
            if (!join_failed() && pipeline_close_camera() != 0) status = -1;
            [[fallthrough]];
        case close_device:
            errno = 0;
            if (devio::close(fd) != 0) {
                fprintf(stderr, "[ERROR] Failed to close KPX-AI Driver: errno=%d\n", errno);
                status = -1;
            }
            [[fallthrough]];
        case end:
            break;
    }
    const auto exit_status = static_cast<uint8_t>(status);
    if (!finish_end_record(END_RECORD_PATH, std::chrono::system_clock::now(), exit_status,
                           end_reason(exit_status))) {
        fprintf(stderr, "[WARNING] Failed to record the end in %s.\n", END_RECORD_PATH);
    }
    printf("Application End\n");
    if (join_failed()) {
        spdlog::default_logger()->flush();
        fflush(stdout);
        _exit(exit_status);
    }
    return exit_status;
}

// A stop signal between two start-up steps: start-up ends, and what it started is shut down (the
// step that releases the last thing acquired), with status 0. Once the key-hit thread runs, it
// takes the stop itself.
bool stop_during_start_up() {
    if (!stop_requested_during_start_up()) return false;
    printf("Stop signal received.\n");
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    shorten_worker_waits(argv);
    open_standard_streams();
    install_stop_signals();
    auto logger = open_log_file(log_file_name(time(nullptr)));
    if (!logger) {
        start_up_ended();
        printf("Application End\n");
        return 255;
    }
    g_stats.setPreviousEnd(begin_end_record(END_RECORD_PATH));
    read_arguments(argc, argv);
    print_banner();
    if (stop_during_start_up()) return shut_down(end, 0, -1);

    errno = 0;
    const int fd = devio::open(KPXAI_DEVICE_PATH, O_RDWR);
    if (fd < 0) {
        fprintf(stderr, "[ERROR] Failed to open KPX-AI Driver : errno=%d\n", errno);
        return shut_down(end, -1, fd);
    }
    if (stop_during_start_up()) return shut_down(close_device, 0, fd);
    const uint64_t start_address = init_kpxai(fd);
    if (start_address == 0) return shut_down(close_device, -1, fd);
    if (stop_during_start_up()) return shut_down(close_device, 0, fd);

    if (const int8_t status = pipeline_load(start_address); status != 0) {
        return shut_down(close_camera, status, fd);
    }
    if (stop_during_start_up()) return shut_down(close_camera, 0, fd);
    if (sem_init(&terminate_req_sem, 0, 1) != 0) {
        fprintf(stderr, "[ERROR] Failed to Initialize Termination Request Semaphore.\n");
        return shut_down(close_camera, -1, fd);
    }
    if (stop_during_start_up()) return shut_down(destroy_semaphore, 0, fd);
    if (!pipeline_start_server()) return shut_down(destroy_semaphore, -1, fd);
    if (stop_during_start_up()) return shut_down(stop_server, 0, fd);
    if (pthread_create(&kbhit_thread, nullptr, R_Kbhit_Thread, nullptr) != 0) {
        fprintf(stderr, "[ERROR] Failed to create Key Hit Thread.\n");
        return shut_down(stop_server, -1, fd);
    }
    if (pipeline_start_threads() != 0) return shut_down(join_kbhit, -1, fd);

    accept_stop_signals();
    int8_t status = 0;
    if (R_Main_Process() != 0) {
        fprintf(stderr, "[ERROR] Error during Main Process\n");
        status = -1;
    }
    return shut_down(join_pipeline, status, fd);
}
