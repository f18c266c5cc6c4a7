/*
 * Turns track events into saved pictures, listed documents and broker messages on a thread of its
 * own. The free functions forward to one EventService, which exists only between a successful
 * start and the stop. Events enter a bounded queue in post(), run() takes them out one at a time,
 * and handle() saves the pictures, builds the JSON text, lists it and publishes it. The mutex
 * guards just the queue and the stop flag; the picture names belong to the service thread.
 */
#include "app/detection_events.h"

#include <spdlog/spdlog.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "app/event_document.h"
#include "app/event_views.h"
#include "io/event_pictures.h"
#include "io/events_page.h"
#include "io/mqtt_publisher.h"
#include "io/run_stats.h"
#include "io/ws_server.h"

namespace {

// Events waiting for the service thread at most.
constexpr size_t max_waiting = 256;

class EventService {
  public:
    explicit EventService(const EventSettings& settings)
        : settings_(settings),
          pictures_(EVENTS_FOLDER, settings.pictures_max, settings.pictures_max_bytes, g_stats),
          page_(EVENTS_FOLDER),
          publisher_(g_stats) {}

    // The picture store and the publisher are started before the thread, because handle() uses
    // both from the first event on.
    bool start() {
        pictures_.open();
        if (settings_.broker.enabled &&
            !publisher_.start(settings_.broker, settings_.camera,
                              [] { return g_ws.stateDocument(); })) {
            return false;
        }
        // std::thread throws when the system cannot create a thread. The publisher may already run
        // by then and is stopped here, since the caller discards the object without calling
        // stop().
        try {
            thread_ = std::thread(&EventService::run, this);
        } catch (const std::system_error& error) {
            fprintf(stderr, "[ERROR] Failed to start the events thread: %s\n", error.what());
            publisher_.stop();
            return false;
        }
        return true;
    }

    void stop() {
        {
            // Set under the mutex: otherwise the change could fall between run()'s test of the
            // condition and its sleep, and the wake-up would be lost.
            std::lock_guard lock(mtx_);
            stopping_ = true;
        }
        wake_.notify_all();
        // The join comes before the publisher's stop, so that events still queued are published
        // while run() empties the queue.
        if (thread_.joinable()) thread_.join();
        publisher_.stop();
    }

    void post(std::vector<TrackEvent> events) {
        if (events.empty()) return;
        {
            std::lock_guard lock(mtx_);
            for (TrackEvent& e : events) {
                // Room is made event by event: with 250 waiting and 10 posted, six fit and the
                // last four each push out the oldest one.
                if (waiting_.size() >= max_waiting) {
                    waiting_.pop_front();
                    g_stats.eventDropped();
                }
                waiting_.push_back(std::move(e));
            }
        }
        wake_.notify_all();
    }

    EventsPage& page() { return page_; }

  private:
    void run() {
        for (;;) {
            TrackEvent event;
            {
                std::unique_lock lock(mtx_);
                wake_.wait(lock, [&] { return stopping_ || !waiting_.empty(); });
                if (waiting_.empty()) return;  // stopping, and everything handled
                event = std::move(waiting_.front());
                waiting_.pop_front();
            }
            // Runs with the mutex released, so a slow disk or broker does not hold up post().
            handle(event);
        }
    }

    void handle(const TrackEvent& event) {
        std::vector<uint8_t> crop, frame;
        // Saving comes before the name lookup, so the document names this event's own pictures.
        // Without new ones it names the track's last saved pair, or none.
        if (event.picture) save_pictures(event, crop);
        const auto named = names_.find(event.track);
        const std::string text =
            event_document(event, settings_.camera, named != names_.end() ? &named->second : nullptr);
        // The end document above still needed the names; dropping them afterwards keeps the map
        // from growing with every track seen.
        if (event.kind == TrackEventKind::end) names_.erase(event.track);
        page_.add(text);
        g_stats.eventMade();
        // The crop is empty when the event has no picture or its views failed, but an encoded crop
        // is sent even if writing it to disk failed.
        if (settings_.broker.enabled) publisher_.publish(text, event.text, std::move(crop));
    }

    // Writes the event's two pictures; the track's names change only when both were written.
    void save_pictures(const TrackEvent& event, std::vector<uint8_t>& crop) {
        std::vector<uint8_t> frame;
        if (!event_views(event, crop, frame)) {
            crop.clear();
            return;
        }
        const auto when = event_clock(event.picture_time);
        EventPictureNames names{event_picture_name(when, event.track, "crop"),
                                event_picture_name(when, event.track, "frame")};
        if (pictures_.write(names.crop, crop) && pictures_.write(names.frame, frame))
            names_[event.track] = std::move(names);
    }

    const EventSettings settings_;
    EventPictures pictures_;  // the service thread's
    EventsPage page_;
    MqttPublisher publisher_;
    std::map<uint64_t, EventPictureNames> names_;  // the latest pictures of each live track
    std::thread thread_;

    std::mutex mtx_;
    std::condition_variable wake_;
    std::deque<TrackEvent> waiting_;
    bool stopping_ = false;
};

// Null while no service runs. The pointer has no lock of its own, so starting and stopping must
// not overlap with posting or page access from other threads.
std::unique_ptr<EventService> service;

}  // namespace

bool detection_events_start() {
    EventSettings settings;
    std::string error;
    if (!read_event_settings(settings, error)) {
        fprintf(stderr, "[ERROR] %s\n", error.c_str());
        return false;
    }
    service = std::make_unique<EventService>(settings);
    if (!service->start()) {
        service.reset();
        return false;
    }
    const BrokerSettings& broker = settings.broker;
    if (broker.enabled) {
        spdlog::info("Detection events of camera \"{}\": pictures in \"{}/\", published to {}://{}:{} "
                     "under \"{}/{}/\"",
                     settings.camera, EVENTS_FOLDER, broker.tls ? "mqtts" : "mqtt", broker.host,
                     broker.port, broker.prefix, settings.camera);
        if (!broker.tls && broker.password_set) {
            spdlog::warn("MQTT: the password goes to the broker unencrypted over mqtt://; use "
                         "mqtts:// beyond a trusted network");
        }
    } else {
        spdlog::info("Detection events of camera \"{}\": pictures in \"{}/\", not published (no "
                     "LPD_CAM_MQTT_URL)",
                     settings.camera, EVENTS_FOLDER);
    }
    return true;
}

void detection_events_post(std::vector<TrackEvent> events) {
    if (service) service->post(std::move(events));
}

void detection_events_stop() {
    if (!service) return;
    // Joins the thread before the object goes: destroying a std::thread that is still joinable
    // would terminate the program.
    service->stop();
    service.reset();
}

// The page lives inside the service, so the pointer must not be used after
// detection_events_stop().
EventsPage* detection_events_page() { return service ? &service->page() : nullptr; }
