/*
 * Sums probabilities per text and updates the leading text on each vote.
 */
#include "postproc/text_votes.h"

void TextVotes::add(const PlateReading& reading) {
    ++readings_;
    if (reading.text.empty()) return;
    const double sum = sums_[reading.text] += reading.prob;
    // Strictly greater, so a tie keeps the earlier leader.
    if (best_.empty() || (reading.text != best_ && sum > sums_[best_])) best_ = reading.text;
}

float TextVotes::best_prob() const {
    if (best_.empty()) return 0.0f;
    // Sums 0.9 and 0.7 over three readings give about 0.53.
    return static_cast<float>(sums_.at(best_) / readings_);
}
