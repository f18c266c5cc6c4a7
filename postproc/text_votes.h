// The readings of one plate over the frames in which it stays in view, combined by votes over
// whole texts weighted by each reading's probability.
#pragma once

#include <map>
#include <string>

#include "postproc/ctc_decode.h"

class TextVotes {
  public:
    // Counts one reading; an empty text counts as a reading that voted for nothing.
    void add(const PlateReading& reading);
    int readings() const { return readings_; }
    // The text with the largest summed probability ("" before any vote), and its combined
    // probability: that sum over the number of readings, so that readings of other texts (or of
    // none) lower it.
    const std::string& best_text() const { return best_; }
    float best_prob() const;

  private:
    std::map<std::string, double> sums_;
    std::string best_;
    int readings_ = 0;
};
