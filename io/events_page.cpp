/*
 * Answers requests for the event list from memory and requests for single pictures from the
 * folder. add() and document() share the event list under the mutex; picture() uses only the
 * constant folder name and needs no lock. Each failure on the way to a picture gives the same 404
 * answer.
 */
#include "io/events_page.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "io/event_pictures.h"

namespace {

EventsPage::Answer not_found() {
    EventsPage::Answer a;
    a.status = 404;
    a.body = "Not found\n";
    return a;
}

}  // namespace

bool is_events_path(std::string_view path) {
    return path == "/events" || path == "/events/" || path.rfind("/events/", 0) == 0;
}

void EventsPage::add(std::string event) {
    std::lock_guard lock(mtx_);
    events_.push_front(std::move(event));
    if (events_.size() > kept) events_.pop_back();
}

std::string EventsPage::document() const {
    std::string text = "{\"events\":[";
    std::lock_guard lock(mtx_);
    for (size_t i = 0; i < events_.size(); ++i) {
        if (i > 0) text += ',';
        // Inserted unchanged, so add() must be given valid JSON.
        text += events_[i];
    }
    text += "]}";
    return text;
}

EventsPage::Answer EventsPage::answer(std::string_view path) const {
    if (path == "/events" || path == "/events/") {
        Answer a;
        a.status = 200;
        a.type = "application/json";
        a.body = document();
        return a;
    }
    // The path must start with "/events/" here, as is_events_path() ensures; substr throws on a
    // shorter one.
    return picture(path.substr(std::string_view("/events/").size()));
}

EventsPage::Answer EventsPage::picture(std::string_view name) const {
    if (!event_picture_name_ok(name)) return not_found();
    // The name has no '/': only the folder's own entry can be meant, and a link there is not
    // followed.
    const std::string path = folder_ + "/" + std::string(name);
    // O_NONBLOCK keeps the open from waiting for a writer if the entry is a named pipe.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return not_found();
    struct stat st;
    Answer a = not_found();
    // Checks the opened file itself, so the name cannot come to mean another file in between.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
        static_cast<size_t>(st.st_size) <= max_picture_bytes) {
        std::string body(static_cast<size_t>(st.st_size), '\0');
        size_t got = 0;
        while (got < body.size()) {
            const ssize_t n = ::read(fd, body.data() + got, body.size() - got);
            // A file that shrank since fstat ends early and stays a 404.
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        if (got == body.size()) {
            a.status = 200;
            a.type = "image/jpeg";
            a.body = std::move(body);
        }
    }
    ::close(fd);
    return a;
}
