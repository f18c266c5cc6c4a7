// The events pages on a running server with raw clients: the list newest first, a picture of the
// folder byte for byte, and hostile picture names (a table) that never reach anything outside the
// folder, nor a link, a folder or a pipe inside it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "io/events_page.h"
#include "io/ws_server.h"
#include "tests/io/scratch_dir.h"
#include "tests/io/ws_test_client.h"

namespace fs = std::filesystem;

namespace {

// This text stands in files outside the folder. Finding it in an answer proves that a request got
// out.
constexpr const char* secret = "secret-outside-the-folder";
const std::string picture_name = "20261217T050000.123Z-t42-crop.jpg";
// These 3004 bytes begin with bytes above 0x7F, which would not survive treatment as text.
const std::string picture_bytes = std::string("\xFF\xD8\xFF\xE0", 4) + std::string(3000, 'p');

class EventsServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        folder = dir.path() + "/run/events";
        fs::create_directories(folder);
        std::ofstream(folder + "/" + picture_name, std::ios::binary) << picture_bytes;
        // One level above the folder, where "/events/../secret.jpg" would lead if the dots were
        // followed.
        std::ofstream(dir.path() + "/run/secret.jpg") << secret;
        std::ofstream(dir.path() + "/secret.jpg") << secret;
        // The link's own name is acceptable and its target is readable, so it has to be refused
        // for being a link.
        fs::create_symlink(dir.path() + "/secret.jpg", folder + "/link.jpg");
        fs::create_directory(folder + "/folder.jpg");
        // Opening a pipe for reading normally blocks until a writer comes, and none does here: a
        // server that simply opened it would hang.
        mkfifo((folder + "/pipe.jpg").c_str(), 0644);
        page = std::make_unique<EventsPage>(folder);
        page->add(R"({"type":"new","track":1})");
        page->add(R"({"type":"end","track":1})");
        // The server gets a plain pointer while the fixture keeps ownership. The members are
        // destroyed in reverse order, so the server goes before the page and the page before the
        // scratch folder.
        server.setEventsPage(page.get());
        port = free_port();
        ASSERT_TRUE(server.start(port));
    }
    // GoogleTest also calls this when the assertion at the end of SetUp fails.
    void TearDown() override { server.stop(); }

    ScratchDir dir;
    std::string folder;
    std::unique_ptr<EventsPage> page;
    WSServer server;
    int port = 0;
};

TEST_F(EventsServerTest, ListNewestFirstAndPictureByteForByte) {
    const HttpAnswer list = http_get(port, "/events");
    EXPECT_EQ(list.status, 200);
    EXPECT_EQ(header_value(list.headers, "content-type"), "application/json");
    EXPECT_EQ(header_value(list.headers, "access-control-allow-origin"), "*");
    // The exact text is compared because parsing alone would not show a change in the form. "end"
    // was added last and therefore comes first.
    EXPECT_EQ(list.body, R"({"events":[{"type":"end","track":1},{"type":"new","track":1}]})");
    const auto parsed = nlohmann::json::parse(list.body);
    EXPECT_EQ(parsed["events"].size(), 2u);

    const HttpAnswer picture = http_get(port, "/events/" + picture_name);
    EXPECT_EQ(picture.status, 200);
    EXPECT_EQ(header_value(picture.headers, "content-type"), "image/jpeg");
    EXPECT_EQ(picture.body, picture_bytes);
    // HEAD gets the status of the picture without its bytes.
    const HttpAnswer head = http_request(port, "HEAD", "/events/" + picture_name);
    EXPECT_EQ(head.status, 200);
    EXPECT_TRUE(head.body.empty());
}

TEST_F(EventsServerTest, HostileNamesAreNeverServed) {
    // Some dots, slashes and backslashes are percent-encoded (%2e, %2f, %5c), so a check made
    // before decoding would miss them. In "x.jpg?../../secret.jpg" the name ends at the question
    // mark, and no x.jpg exists. "/eventsx" shares the beginning of the path but is a different
    // one.
    const char* paths[] = {
        "/events/../secret.jpg",
        "/events/..%2fsecret.jpg",
        "/events/%2e%2e/secret.jpg",
        "/events/%2e%2e%2fsecret.jpg",
        "/events/..%5csecret.jpg",
        "/events//secret.jpg",
        "/events/./../secret.jpg",
        "/events/link.jpg",
        "/events/folder.jpg",
        "/events/pipe.jpg",
        "/events/missing.jpg",
        "/events/.hidden.jpg",
        "/events/20261217T050000.123Z-t42-crop.jpg%00.txt",
        "/events/20261217T050000.123Z-t42-crop.jpg/",
        "/events/20261217T050000.123Z-t42-crop.JPG",
        "/events/%2fetc%2fpasswd",
        "/events//etc/passwd",
        "/events/~/secret.jpg",
        "/events/x.jpg?../../secret.jpg",
        "/eventsx",
    };
    for (const char* path : paths) {
        SCOPED_TRACE(path);
        const HttpAnswer answer = http_get(port, path);
        // 404 from the page; the web library itself drops a request with a NUL unanswered.
        const int expected = std::string(path).find("%00") != std::string::npos ? 0 : 404;
        EXPECT_EQ(answer.status, expected) << answer.body.substr(0, 80);
        EXPECT_EQ(answer.body.find(secret), std::string::npos);
    }
    // With 304 characters the name is also longer than the 255 bytes that common file systems
    // allow.
    const std::string long_name = "/events/" + std::string(300, 'a') + ".jpg";
    const HttpAnswer answer = http_get(port, long_name);
    EXPECT_EQ(answer.status, 404);
    // The server still answers after all of them.
    EXPECT_EQ(http_get(port, "/events/" + picture_name).body, picture_bytes);
}

TEST(EventsServer, WithoutAnEventsPageTheEventsPathsAreNotFound) {
    WSServer server;
    const int port = free_port();
    ASSERT_TRUE(server.start(port));
    EXPECT_EQ(http_get(port, "/events").status, 404);
    server.stop();
}

}  // namespace
