// DFL decoding: the six raw network outputs into boxes and class probabilities per anchor.
#pragma once

// Stateless. Operations returning float* give a new array that the caller releases with delete[].
class DFL {
  public:
    // Decodes the raw buffers into the first 42000 floats of out: planes centre x, centre y,
    // width, height (pixels of the network input) and class probability, in anchor order.
    void DFL_Proc(float* dfl80, float* dfl40, float* dfl20, float* cls80, float* cls40,
                  float* cls20, float* out);
    // split_dfl, then copies its count / 16 floats (four planes) to dst.
    void dfl_process(float* in, unsigned count, float* dst);
    // One scale's box distributions (count 409600, 102400 or 25600) into four planes of S x S:
    // centre x, centre y, width, height in pixels. Any other count gives an empty array.
    float* split_dfl(float* in, int count);
    double sigmoid(double x);
    void sigmoid_process(float* src, unsigned count, float* dst);
    // Row-major rows x cols; the anchor centre of column k is k + 0.5, of row i is i + 0.5.
    float* stage_sub_0(float* v, int rows, int cols);  // (k + 0.5) - v
    float* stage_sub_1(float* v, int rows, int cols);  // (i + 0.5) - v
    float* stage_add_0(float* v, int rows, int cols);  // v + (k + 0.5)
    float* stage_add_1(float* v, int rows, int cols);  // v + (i + 0.5)
};

extern DFL dfl;
