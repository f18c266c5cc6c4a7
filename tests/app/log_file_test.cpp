/*
 * Checks that a log file's name carries the start time in the local zone, by naming one moment in
 * two zones.
 */
#include "app/log_file.h"

#include <gtest/gtest.h>

#include <cstdlib>

TEST(LogFileName, StartTimeInLocalTimeWholeSeconds) {
    setenv("TZ", "UTC", 1);
    tzset();
    EXPECT_EQ(log_file_name(1709622489), "logs/2024-03-05_07-08-09_app_yolov6_cam.log");
    // POSIX zone strings count westwards, so CET-1 is one hour ahead of UTC and 07 becomes 08.
    setenv("TZ", "CET-1", 1);
    tzset();
    EXPECT_EQ(log_file_name(1709622489), "logs/2024-03-05_08-08-09_app_yolov6_cam.log");
    unsetenv("TZ");
    tzset();
}
