// The detection events service: a thread that takes the inference thread's track events, saves
// their pictures in events/ of the run directory, lists them on the events page and hands them
// to the MQTT publisher when a broker is configured. The inference thread only queues (bounded:
// when full the oldest is dropped and counted), so neither disk nor broker slows it.
#pragma once

#include <string>
#include <vector>

#include "app/track_events.h"
#include "io/event_settings.h"

class EventsPage;

// The events folder below the working directory.
constexpr const char* EVENTS_FOLDER = "events";

// Reads the settings from the environment and starts the service, and the publisher when
// LPD_CAM_MQTT_URL is set. False after an error line when a setting is unusable or a thread
// cannot start.
bool detection_events_start();
// Queues a cycle's events; nothing when the service does not run. Never waits for disk or broker.
void detection_events_post(std::vector<TrackEvent> events);
// Handles what was queued, then stops the publisher (which says "offline") and the thread.
void detection_events_stop();
// The events page of the running service (nullptr when it does not run).
EventsPage* detection_events_page();
