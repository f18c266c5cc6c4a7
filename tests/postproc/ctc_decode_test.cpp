// Decoding of the plate reader's output: blanks, repeats, the class-major layout and the
// probabilities.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "postproc/ctc_decode.h"

namespace {

// Logits for a sequence given as one symbol per step: '-' the blank, else a character; the
// step's symbol scores `high`, every other class 0.
std::vector<float> logits_for(const std::string& steps, float high = 8.0f) {
    const int n = static_cast<int>(steps.size());
    std::vector<float> logits(static_cast<size_t>(READER_CLASSES) * n, 0.0f);
    for (int t = 0; t < n; ++t) {
        const std::string alphabet = READER_ALPHABET;
        const int k = steps[t] == '-' ? 0 : static_cast<int>(alphabet.find(steps[t])) + 1;
        logits[static_cast<size_t>(k) * n + t] = high;
    }
    return logits;
}

TEST(CtcDecode, MergesRepeatsAndDropsBlanks) {
    struct Case {
        const char* steps;
        const char* text;
    };
    const Case cases[] = {
        {"----", ""},                 // blanks only: no text
        {"AAB-", "AB"},               // a repeat counts once
        {"A-A-", "AA"},               // a blank between equal characters keeps both
        {"--B12--3", "B123"},         // leading and trailing blanks
        {"ZZZZ", "Z"},                // one character over every step
        {"9-0-0A", "900A"},           // digits after letters and back
    };
    for (const Case& c : cases) {
        const std::vector<float> logits = logits_for(c.steps);
        const int steps = static_cast<int>(std::string(c.steps).size());
        const PlateReading r = ctc_greedy_decode(logits.data(), READER_CLASSES, steps);
        EXPECT_EQ(r.text, c.text) << c.steps;
        EXPECT_EQ(r.char_probs.size(), r.text.size()) << c.steps;
        if (r.text.empty()) {
            EXPECT_EQ(r.prob, 0.0f) << c.steps;
        }
    }
}

TEST(CtcDecode, ProbabilityIsTheProductOfTheCharactersSoftmax) {
    // One character among 37 classes at logit 2 (the rest 0): softmax e^2 / (e^2 + 36).
    const std::vector<float> logits = logits_for("A-B", 2.0f);
    const PlateReading r = ctc_greedy_decode(logits.data(), READER_CLASSES, 3);
    const double p = std::exp(2.0) / (std::exp(2.0) + 36);
    ASSERT_EQ(r.text, "AB");
    EXPECT_NEAR(r.char_probs[0], p, 1e-6);
    EXPECT_NEAR(r.prob, p * p, 1e-6);

    // A repeated character keeps its most confident step.
    std::vector<float> repeat = logits_for("CC");
    repeat[static_cast<size_t>(3) * 2 + 0] = 1.0f;  // C at step 0 weakly
    const PlateReading c = ctc_greedy_decode(repeat.data(), READER_CLASSES, 2);
    ASSERT_EQ(c.text, "C");
    EXPECT_NEAR(c.prob, std::exp(8.0) / (std::exp(8.0) + 36), 1e-6);
}

TEST(CtcDecode, RowsOfATwoLinePlateReadTopFirst) {
    // The reader's two output rows follow each other in the step order: "AB" above "12".
    const PlateReading r =
        ctc_greedy_decode(logits_for("-A-B--12--").data(), READER_CLASSES, 10);
    EXPECT_EQ(r.text, "AB12");
}

}  // namespace
