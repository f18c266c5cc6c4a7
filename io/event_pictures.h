// The folder of event pictures: JPEG files named by time and track, kept within a number of files
// and a total size, the oldest removed first. A folder that cannot be written or a full disk is
// counted and logged once; it never ends the program. Used by one thread; the server reads the
// files through the folder's path only (events_page.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

class RunStats;

// The file name of an event picture: the time of the view, the track and the kind ("crop" or
// "frame"), e.g. 20261217T050000.123Z-t42-crop.jpg; names sort by time.
std::string event_picture_name(std::chrono::system_clock::time_point when, uint64_t track,
                               const char* kind);
// Whether `name` may name a picture of the folder: 1 to 128 characters from A-Z, a-z, 0-9, '.',
// '-' and '_', starting with a letter or digit, ending in ".jpg", without "..". Such a name never
// leads out of the folder.
bool event_picture_name_ok(std::string_view name);

class EventPictures {
  public:
    // Failures are counted in `stats`.
    EventPictures(std::string folder, size_t max_files, size_t max_bytes, RunStats& stats);

    // Creates the folder when it is missing and takes stock of the pictures already in it (they
    // count against the limits, the oldest removed first); trims it to the limits.
    void open();
    // Writes `jpeg` as `name` and removes the oldest pictures beyond the limits. False when it
    // could not be written: nothing of it is left, the failure is counted (and logged the first
    // time).
    bool write(const std::string& name, const std::vector<uint8_t>& jpeg);

    const std::string& folder() const { return folder_; }
    size_t files() const { return kept_.size(); }
    size_t bytes() const { return bytes_; }

  private:
    struct Kept {
        std::string name;
        size_t size;
    };
    void fail(const std::string& what, int error);
    void trim();

    std::string folder_;
    size_t max_files_, max_bytes_;
    RunStats& stats_;
    std::deque<Kept> kept_;  // oldest first
    size_t bytes_ = 0;
    bool failure_logged_ = false;
};
