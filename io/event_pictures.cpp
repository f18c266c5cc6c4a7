/*
 * Stores JPEG pictures in one folder and deletes the oldest when their number or total size passes
 * a limit. open() builds the list of kept files from the folder, and write() and trim() then work
 * from that list and its running byte total without reading the folder again. So open() has to run
 * before the first write() if files already there are to count. Failures go through fail(), which
 * counts them and logs the first.
 */
#include "io/event_pictures.h"

#include <dirent.h>
#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "io/run_stats.h"

namespace {

// Writes all of `bytes`; false with errno set when the file takes less.
bool write_all(int fd, const uint8_t* bytes, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, bytes, size);
        if (n < 0) {
            // A signal arrived before any byte was written, so the same range is tried again.
            if (errno == EINTR) continue;
            return false;
        }
        // A write of 0 bytes sets no errno and could repeat without end, so it is reported as a
        // full disk.
        if (n == 0) {
            errno = ENOSPC;
            return false;
        }
        bytes += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

std::string event_picture_name(std::chrono::system_clock::time_point when, uint64_t track,
                               const char* kind) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch());
    const time_t seconds = static_cast<time_t>(ms.count() / 1000);
    tm utc{};
    gmtime_r(&seconds, &utc);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%S", &utc);
    char name[96];
    // 1500 ms after the epoch with track 7 and "crop" gives 19700101T000001.500Z-t7-crop.jpg. UTC
    // and the zero-padded fields make the order of names the order of times.
    snprintf(name, sizeof name, "%s.%03dZ-t%llu-%s.jpg", stamp, static_cast<int>(ms.count() % 1000),
             static_cast<unsigned long long>(track), kind);
    return name;
}

bool event_picture_name_ok(std::string_view name) {
    if (name.empty() || name.size() > 128 || !isalnum(static_cast<unsigned char>(name[0])))
        return false;
    // The length is checked first because size() - 4 would wrap around for a shorter name and make
    // substr throw.
    if (name.size() < 5 || name.substr(name.size() - 4) != ".jpg") return false;
    if (name.find("..") != std::string_view::npos) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
    });
}

EventPictures::EventPictures(std::string folder, size_t max_files, size_t max_bytes,
                             RunStats& stats)
    : folder_(std::move(folder)), max_files_(max_files), max_bytes_(max_bytes), stats_(stats) {}

void EventPictures::fail(const std::string& what, int error) {
    stats_.eventPictureFailed();
    if (failure_logged_) return;
    failure_logged_ = true;
    spdlog::error("Event pictures: {} in \"{}\": {}. Events go on without their pictures; every "
                  "such failure is counted (event_picture_errors).",
                  what, folder_, strerror(error));
}

void EventPictures::open() {
    if (mkdir(folder_.c_str(), 0755) != 0 && errno != EEXIST) {
        fail("cannot create the folder", errno);
        return;
    }
    DIR* dir = opendir(folder_.c_str());
    if (dir == nullptr) {
        fail("cannot read the folder", errno);
        return;
    }
    std::vector<Kept> found;
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        // This also skips "." and "..". Files with other names are neither counted nor ever
        // removed by trim().
        if (!event_picture_name_ok(name)) continue;
        struct stat st;
        // A symbolic link is judged as itself, not by its target, so it fails the regular file
        // test.
        if (fstatat(dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(st.st_mode))
            continue;
        found.push_back({name, static_cast<size_t>(st.st_size)});
    }
    closedir(dir);
    // readdir gives no useful order; sorting by name puts the oldest first, as trim() expects.
    std::sort(found.begin(), found.end(),
              [](const Kept& a, const Kept& b) { return a.name < b.name; });
    kept_.assign(found.begin(), found.end());
    bytes_ = 0;
    for (const Kept& k : kept_) bytes_ += k.size;
    trim();
}

bool EventPictures::write(const std::string& name, const std::vector<uint8_t>& jpeg) {
    if (!event_picture_name_ok(name)) {
        fail("refused the file name \"" + name + "\"", EINVAL);
        return false;
    }
    const std::string path = folder_ + "/" + name;
    // A folder removed while the program runs is made again.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    // One retry only, and mkdir makes just the last level of the path: a missing parent folder is
    // still a failure.
    if (fd < 0 && errno == ENOENT && mkdir(folder_.c_str(), 0755) == 0)
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        fail("cannot create a picture", errno);
        return false;
    }
    const bool written = write_all(fd, jpeg.data(), jpeg.size());
    // Saved here because close() and unlink() may change errno before the failure is reported.
    const int write_error = errno;
    const bool closed = ::close(fd) == 0;
    if (!written || !closed) {
        ::unlink(path.c_str());  // no partial picture stays behind
        fail("cannot write a picture", written ? errno : write_error);
        return false;
    }
    // A name written again (the same view of a track) replaces its earlier file.
    const auto same = std::find_if(kept_.begin(), kept_.end(),
                                   [&](const Kept& k) { return k.name == name; });
    // The old size leaves the total before the new one is added: 300 bytes replaced by 500 raise
    // bytes_ by 200. The entry moves to the newest end.
    if (same != kept_.end()) {
        bytes_ -= same->size;
        kept_.erase(same);
    }
    kept_.push_back({name, jpeg.size()});
    bytes_ += jpeg.size();
    trim();
    return true;
}

void EventPictures::trim() {
    while (!kept_.empty() && (kept_.size() > max_files_ || bytes_ > max_bytes_)) {
        const Kept& oldest = kept_.front();
        // A file that is already gone is no failure. After any other error the entry is dropped
        // all the same, so the loop comes to an end.
        if (::unlink((folder_ + "/" + oldest.name).c_str()) != 0 && errno != ENOENT)
            fail("cannot remove an old picture", errno);
        bytes_ -= oldest.size;
        kept_.pop_front();
    }
}
