#include "postproc/ctc_decode.h"

#include <algorithm>
#include <cmath>

namespace {

// Softmax probability of the class scoring `top` at step t, computed around `top` for stability.
float step_prob(const float* logits, int classes, int steps, int t, float top) {
    double sum = 0;
    for (int k = 0; k < classes; ++k) sum += std::exp(double(logits[k * steps + t]) - top);
    return static_cast<float>(1.0 / sum);
}

}  // namespace

PlateReading ctc_greedy_decode(const float* logits, int classes, int steps) {
    constexpr int characters = static_cast<int>(sizeof READER_ALPHABET) - 1;
    PlateReading reading;
    int previous = 0;
    for (int t = 0; t < steps; ++t) {
        int best = 0;
        float top = logits[t];
        for (int k = 1; k < classes; ++k) {
            if (logits[k * steps + t] > top) {
                top = logits[k * steps + t];
                best = k;
            }
        }
        if (best > characters) best = 0;  // a class beyond the alphabet reads as nothing
        if (best != 0) {
            const float p = step_prob(logits, classes, steps, t, top);
            if (best != previous) {
                reading.text += READER_ALPHABET[best - 1];
                reading.char_probs.push_back(p);
            } else {
                // A repeat: the character keeps its most confident step.
                reading.char_probs.back() = std::max(reading.char_probs.back(), p);
            }
        }
        previous = best;
    }
    if (!reading.text.empty()) {
        double prob = 1;
        for (const float p : reading.char_probs) prob *= p;
        reading.prob = static_cast<float>(prob);
    }
    return reading;
}
