// The event pictures' folder: names, retention by count and by size (the oldest first, pictures
// already there included), and folders or disks that take no more: counted, logged once, nothing
// partial left, never an end of the program.
#include "io/event_pictures.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <sys/resource.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "io/run_stats.h"
#include "tests/io/scratch_dir.h"

namespace fs = std::filesystem;

namespace {

// Directory iteration has no defined order, so the names are sorted before they are compared.
// Subfolders and files of other kinds are listed too, so a partial or temporary file left behind
// makes a comparison fail.
std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// Starting at 100 keeps the milliseconds at three digits, so that text order is also time order:
// nth(0) holds ".100Z" and nth(5) ".105Z". The retention tests depend on the lower index being the
// older picture.
std::string nth(int i) { return "20260101T000000." + std::to_string(100 + i) + "Z-t1-crop.jpg"; }

// The default logger's lines while the object lives.
class LogCapture {
  public:
    LogCapture() : previous_(spdlog::default_logger()) {
        // The sink keeps a reference to text_, which therefore has to live as long as the
        // capturing logger is in use.
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(text_);
        spdlog::set_default_logger(std::make_shared<spdlog::logger>("capture", sink));
    }
    // The previous logger comes back before text_ is destroyed, so later log lines do not reach a
    // dead stream.
    ~LogCapture() { spdlog::set_default_logger(previous_); }
    std::string text() const { return text_.str(); }

  private:
    std::shared_ptr<spdlog::logger> previous_;
    std::ostringstream text_;
};

TEST(EventPictures, NamesSortByTimeAndOnlySafeNamesPass) {
    using namespace std::chrono;
    // 1797483600 s is day 20804 after 1970-01-01 plus 18000 s, that is 2026-12-17 05:00:00 UTC;
    // the last 123 are the milliseconds in the name.
    const system_clock::time_point t(milliseconds(1797483600123));
    EXPECT_EQ(event_picture_name(t, 42, "crop"), "20261217T050000.123Z-t42-crop.jpg");
    // Track 9 sorts after track 1 and "frame" after "crop", so this holds only if the time comes
    // first in the name and one millisecond decides.
    EXPECT_LT(event_picture_name(t, 9, "frame"),
              event_picture_name(t + milliseconds(1), 1, "crop"));
    for (const char* good : {"20261217T050000.123Z-t42-crop.jpg", "a.jpg", "A_b-c.jpg"})
        EXPECT_TRUE(event_picture_name_ok(good)) << good;
    for (const char* bad : {"", ".jpg", ".hidden.jpg", "../x.jpg", "a/b.jpg", "a..jpg",
                            "a.jpeg", "a.JPG", "a b.jpg", "a%2f.jpg", "a\\b.jpg", "-a.jpg"})
        EXPECT_FALSE(event_picture_name_ok(bad)) << bad;
    // The limit of 128 characters includes the extension: 125 + 4 = 129 is refused and 124 + 4 =
    // 128 passes.
    EXPECT_FALSE(event_picture_name_ok(std::string(125, 'a') + ".jpg"));
    EXPECT_TRUE(event_picture_name_ok(std::string(124, 'a') + ".jpg"));
}

TEST(EventPictures, RetentionKeepsTheNewestWithinCountAndSize) {
    // In "by size" three pictures would take 300 of 250 bytes, so two stay. In "both" four files
    // would be allowed, but 100 bytes hold exactly one picture: reaching a limit is still within
    // it.
    const struct {
        const char* name;
        size_t max_files, max_bytes;
        std::vector<int> kept;  // of pictures 0..5 of 100 bytes each
    } cases[] = {
        {"by count", 3, 1 << 20, {3, 4, 5}},
        {"by size", 100, 250, {4, 5}},
        {"both, size the stricter", 4, 100, {5}},
        {"within both", 10, 1 << 20, {0, 1, 2, 3, 4, 5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        RunStats stats;
        EventPictures pictures(dir.path() + "/events", c.max_files, c.max_bytes, stats);
        pictures.open();
        for (int i = 0; i < 6; ++i) EXPECT_TRUE(pictures.write(nth(i), std::vector<uint8_t>(100, 7)));
        std::vector<std::string> expected;
        for (int i : c.kept) expected.push_back(nth(i));
        EXPECT_EQ(names_in(dir.path() + "/events"), expected);
        EXPECT_EQ(pictures.files(), c.kept.size());
        EXPECT_EQ(pictures.bytes(), 100 * c.kept.size());
        EXPECT_EQ(stats.counters().event_picture_errors, 0u);
    }
}

TEST(EventPictures, PicturesAlreadyThereCountAndOtherFilesStay) {
    ScratchDir dir;
    const std::string folder = dir.path() + "/events";
    fs::create_directory(folder);
    // The temporary stream closes at the end of the statement, so the bytes are in the file before
    // open() looks at the folder.
    for (int i = 0; i < 3; ++i) std::ofstream(folder + "/" + nth(i)) << std::string(100, 'x');
    std::ofstream(folder + "/notes.txt") << "kept";
    // The name would pass for a picture, but it is a folder: it must be neither counted nor
    // removed.
    fs::create_directory(folder + "/sub.jpg");
    RunStats stats;
    // The three pictures found already reach the limit, so the next write has to remove nth(0),
    // which this object did not write itself.
    EventPictures pictures(folder, 3, 1 << 20, stats);
    pictures.open();
    EXPECT_EQ(pictures.files(), 3u);
    ASSERT_TRUE(pictures.write(nth(3), std::vector<uint8_t>(10, 1)));
    EXPECT_EQ(names_in(folder), (std::vector<std::string>{nth(1), nth(2), nth(3), "notes.txt",
                                                          "sub.jpg"}));
}

TEST(EventPictures, UnwritableFolderIsCountedAndLoggedOnce) {
    ScratchDir dir;
    const std::string folder = dir.path() + "/events";
    // A regular file in the folder's place makes the calls fail for root as well, whom permission
    // bits would not stop.
    std::ofstream(folder) << "a file where the folder should be";
    LogCapture log;
    RunStats stats;
    EventPictures pictures(folder, 10, 1 << 20, stats);
    pictures.open();
    EXPECT_FALSE(pictures.write(nth(0), std::vector<uint8_t>(10, 1)));
    EXPECT_FALSE(pictures.write(nth(1), std::vector<uint8_t>(10, 1)));
    EXPECT_EQ(stats.counters().event_picture_errors, 3u);  // the open and both writes
    const std::string text = log.text();
    EXPECT_NE(text.find("Event pictures: cannot read the folder in \"" + folder +
                        "\": Not a directory. Events go on without their pictures"),
              std::string::npos)
        << text;
    // Three failures but a single line end: the later two are counted without being logged again.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
}

// A disk that takes only part of a picture (a file size limit stands in for a full disk): the
// part is removed and the pictures before it stay.
TEST(EventPictures, FullDiskLeavesNoPartialPicture) {
    ScratchDir dir;
    const std::string folder = dir.path() + "/events";
    RunStats stats;
    EventPictures pictures(folder, 10, 1 << 20, stats);
    pictures.open();
    ASSERT_TRUE(pictures.write(nth(0), std::vector<uint8_t>(1000, 1)));

    // By default SIGXFSZ ends the process. When it is ignored, a write beyond the limit fails with
    // an error instead, as on a full disk.
    signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    getrlimit(RLIMIT_FSIZE, &old);
    // Only the soft limit is lowered. The hard limit stays as it was, so the process may raise the
    // soft one again without privileges.
    rlimit small = old;
    small.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    LogCapture log;
    const bool written = pictures.write(nth(1), std::vector<uint8_t>(10000, 2));
    // The limit is lifted before the checks, so that it cannot disturb the test's own output; the
    // result waits in a variable until then.
    setrlimit(RLIMIT_FSIZE, &old);
    EXPECT_FALSE(written);
    EXPECT_EQ(names_in(folder), std::vector<std::string>{nth(0)});
    EXPECT_EQ(stats.counters().event_picture_errors, 1u);
    EXPECT_NE(log.text().find("cannot write a picture"), std::string::npos) << log.text();
    // The failed picture must not be counted either, or retention would later remove pictures too
    // early.
    EXPECT_EQ(pictures.files(), 1u);
    // The disk has room again: pictures are written again.
    EXPECT_TRUE(pictures.write(nth(2), std::vector<uint8_t>(10000, 3)));
}

}  // namespace
