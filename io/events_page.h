// The web pages of detection events: GET /events, the latest events as JSON, newest first, and
// GET /events/<name>.jpg, an event picture from the pictures' folder. Picture names are checked
// (event_picture_name_ok) and only regular files of the folder itself are served, so nothing
// outside it ever is. add() and answer() may be called from any thread.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

class EventsPage {
  public:
    // Events the page lists at most.
    static constexpr size_t kept = 100;
    // Picture files larger than this are not served.
    static constexpr size_t max_picture_bytes = 16u << 20;

    struct Answer {
        unsigned status = 404;
        const char* type = "text/plain; charset=utf-8";
        std::string body;
    };

    // The folder whose pictures /events/<name> serves; set before the server answers.
    explicit EventsPage(std::string folder) : folder_(std::move(folder)) {}

    // One event as its JSON object text.
    void add(std::string event);
    // {"events":[...]}, newest first.
    std::string document() const;
    // The answer to a GET of `path`, which starts with "/events".
    Answer answer(std::string_view path) const;

  private:
    Answer picture(std::string_view name) const;

    const std::string folder_;
    mutable std::mutex mtx_;
    std::deque<std::string> events_;  // newest first
};

// Whether `path` is one of the events pages' ("/events" or below "/events/").
bool is_events_path(std::string_view path);
