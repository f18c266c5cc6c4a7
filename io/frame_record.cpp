#include "io/frame_record.h"

namespace {

// Lists longer than this are joined into one area, so that a caller that draws without ever
// scaling cannot make them grow without end.
constexpr size_t kMaxAreas = 32;

}  // namespace

void FrameRecord::unknown(const FrameArea& whole) {
    bars_painted_ = false;
    written_since_.clear();
    content_.assign(1, whole);
}

void FrameRecord::wrote(const FrameArea& area, const FrameArea& whole) {
    add(written_since_, area);
    content_.assign(1, whole);
}

void FrameRecord::drew(const FrameArea& area) {
    add(written_since_, area);
    add(content_, area);
}

void FrameRecord::letterboxed(const FrameArea& picture) {
    bars_painted_ = true;
    written_since_.clear();
    content_.assign(1, picture);
}

void FrameRecord::add(std::vector<FrameArea>& areas, const FrameArea& area) {
    if (area.empty()) return;
    if (areas.size() < kMaxAreas) {
        areas.push_back(area);
        return;
    }
    FrameArea all = area;
    for (const FrameArea& a : areas) all = all.joined(a);
    areas.assign(1, all);
}
