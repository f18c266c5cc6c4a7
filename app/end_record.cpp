#include "app/end_record.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

using json = nlohmann::json;
using std::chrono::system_clock;

namespace {

// The record as one run leaves it: the number of starts on the run directory, and this run's end
// (null until it ends).
struct Record {
    uint64_t starts = 0;
    bool ended = false;
    int64_t end_ms = 0;
    int status = 0;
    std::string reason;
};

int64_t to_ms(system_clock::time_point when) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
}

// The record at `path`; false when there is none or it cannot be read as one (reported).
bool read_record(const std::string& path, Record& record) {
    std::ifstream in(path);
    if (!in) return false;
    std::stringstream text;
    text << in.rdbuf();
    const json doc = json::parse(text.str(), nullptr, false);
    try {
        record.starts = doc.at("starts").get<uint64_t>();
        const json& end = doc.at("end");
        record.ended = !end.is_null();
        if (record.ended) {
            record.end_ms = end.at("time_ms").get<int64_t>();
            record.status = end.at("status").get<int>();
            record.reason = end.at("reason").get<std::string>();
        }
        return true;
    } catch (const json::exception&) {
        fprintf(stderr, "[WARNING] %s is not a record of the last end; starting a new one.\n",
                path.c_str());
        return false;
    }
}

// Replaces the record at `path` as a whole: a new file, flushed to the disk, renamed over the old,
// so that a power cut leaves the old record or the new one.
bool write_record(const std::string& path, const Record& record) {
    json doc = {{"starts", record.starts}, {"end", nullptr}};
    if (record.ended) {
        doc["end"] = {{"time_ms", record.end_ms}, {"status", record.status}, {"reason", record.reason}};
    }
    const std::string text = doc.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    const std::string temporary = path + ".new";
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                         fsync(fd) == 0;
    if (close(fd) != 0 || !written || rename(temporary.c_str(), path.c_str()) != 0) {
        unlink(temporary.c_str());
        return false;
    }
    return true;
}

}  // namespace

PreviousEnd begin_end_record(const std::string& path) {
    PreviousEnd previous;
    Record record;
    if (read_record(path, record)) {
        previous.exists = true;
        previous.recorded = record.ended;
        previous.restarts = record.starts;  // this start is one more after the first
        if (record.ended) {
            previous.when = system_clock::time_point(std::chrono::milliseconds(record.end_ms));
            previous.status = record.status;
            previous.reason = record.reason;
        } else {
            previous.reason = "No end was recorded: the program was killed, crashed or lost power.";
        }
    }
    const Record started{record.starts + 1, false, 0, 0, {}};
    if (!write_record(path, started)) {
        fprintf(stderr, "[WARNING] Failed to write %s: the next start will not know this run's end.\n",
                path.c_str());
    }
    return previous;
}

bool finish_end_record(const std::string& path, system_clock::time_point now, int status,
                       const std::string& reason) {
    Record record;
    if (!read_record(path, record)) return false;  // the start was not recorded either
    record.ended = true;
    record.end_ms = to_ms(now);
    record.status = status;
    record.reason = reason;
    return write_record(path, record);
}
