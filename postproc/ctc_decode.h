// Decoding of the plate reader's output: per step a score for the blank and for each character,
// read without character segmentation (best class per step, repeats merged, blanks dropped).
#pragma once

#include <string>
#include <vector>

// The reader's characters: class k (1 to 36) is READER_ALPHABET[k - 1]; class 0 is the blank.
constexpr char READER_ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr int READER_CLASSES = 37;

struct PlateReading {
    std::string text;
    float prob = 0;                 // product of the characters' probabilities; 0 for no text
    std::vector<float> char_probs;  // each character's probability (its best step's softmax)
};

// Greedy CTC decoding of `logits` laid out class-major, `steps` scores per class
// (logits[k * steps + t]); `classes` is READER_CLASSES. A character repeated over neighbouring
// steps counts once, a blank between two equal characters keeps both.
PlateReading ctc_greedy_decode(const float* logits, int classes, int steps);
