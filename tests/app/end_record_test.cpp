// The record of the last end in the run directory: what the next start reads from it, whatever it
// finds there.
#include "app/end_record.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using std::chrono::system_clock;

namespace {

class EndRecord : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() /
              ("end_record_" + std::to_string(getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
        path = (dir / "last_end.json").string();
    }
    void TearDown() override { fs::remove_all(dir); }

    fs::path dir;
    std::string path;
};

TEST_F(EndRecord, FirstStartFindsNoneAndEachEndIsShownAtTheNextStart) {
    const PreviousEnd first = begin_end_record(path);
    EXPECT_FALSE(first.exists);
    EXPECT_EQ(first.restarts, 0u);

    const auto ended = system_clock::time_point(std::chrono::milliseconds(1'766'000'123'456));
    ASSERT_TRUE(finish_end_record(path, ended, 255, "Failed to open the camera."));
    const PreviousEnd second = begin_end_record(path);
    EXPECT_TRUE(second.exists);
    EXPECT_TRUE(second.recorded);
    EXPECT_EQ(second.when, ended);
    EXPECT_EQ(second.status, 255);
    EXPECT_EQ(second.reason, "Failed to open the camera.");
    EXPECT_EQ(second.restarts, 1u);

    ASSERT_TRUE(finish_end_record(path, ended, 0, "Stopped on request."));
    EXPECT_EQ(begin_end_record(path).restarts, 2u);
    EXPECT_FALSE(fs::exists(path + ".new"));
}

// A run that is killed records its start only: the next start says that no end was recorded.
TEST_F(EndRecord, RunThatNeverRecordedItsEndShowsAsSuch) {
    begin_end_record(path);
    const PreviousEnd next = begin_end_record(path);
    EXPECT_TRUE(next.exists);
    EXPECT_FALSE(next.recorded);
    EXPECT_EQ(next.reason, "No end was recorded: the program was killed, crashed or lost power.");
    EXPECT_EQ(next.restarts, 1u);
}

// Whatever else is in the file, the start goes on as a first one, says so, and writes a sound
// record for the next.
TEST_F(EndRecord, FileThatIsNoRecordIsReplaced) {
    const char* contents[] = {
        "",
        "{",
        "[]",
        R"({"starts":"three","end":null})",
        R"({"starts":2,"end":{"time_ms":1}})",
        R"({"starts":2,"end":{"time_ms":1,"status":"x","reason":"r"}})",
        "\xff\xfe",
    };
    for (const char* content : contents) {
        SCOPED_TRACE(content);
        std::ofstream(path, std::ios::trunc) << content;
        ::testing::internal::CaptureStderr();
        const PreviousEnd start = begin_end_record(path);
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_FALSE(start.exists);
        if (*content != '\0') {
            EXPECT_NE(err.find("is not a record of the last end"), std::string::npos);
        }
        ASSERT_TRUE(finish_end_record(path, system_clock::now(), 0, "Stopped on request."));
        EXPECT_TRUE(begin_end_record(path).recorded);
    }
}

// A run directory where nothing can be written: the program goes on, and says so.
TEST_F(EndRecord, UnwritablePlaceNeverStopsTheProgram) {
    const std::string nowhere = (dir / "missing" / "last_end.json").string();
    ::testing::internal::CaptureStderr();
    const PreviousEnd start = begin_end_record(nowhere);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("[WARNING] Failed to write"),
              std::string::npos);
    EXPECT_FALSE(start.exists);
    EXPECT_FALSE(finish_end_record(nowhere, system_clock::now(), 0, "Stopped on request."));
}

}  // namespace
