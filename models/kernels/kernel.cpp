/*
 * Lets a kernel read and check its node's description before it computes anything. NodeArgs copies
 * the attributes into a map and keeps the tensor records beside them; its readers parse an
 * attribute's text on each call, and the Expect methods compare the declared tensors with what the
 * kernel supports. A mismatch raises KernelError. PaddedExtent and ScaledExtent compute extents
 * with overflow checks.
 */
#include "models/kernels/kernel.h"

#include <charconv>
#include <sstream>

namespace kernels {

namespace {

std::string ShapeText(const int64_t* shape, size_t ndim) {
    std::ostringstream text;
    text << "[";
    for (size_t i = 0; i < ndim; ++i) text << (i ? ", " : "") << shape[i];
    text << "]";
    return text.str();
}

}  // namespace

NodeArgs::NodeArgs(const kpx_op_desc& desc)
    : inputs_(desc.inputs, desc.inputs + desc.num_inputs),
      output_(desc.output),
      dense_output_(desc.dense_output != 0) {
    // A key given twice keeps its last value.
    for (int32_t i = 0; i < desc.num_attrs; ++i) attrs_[desc.attr_keys[i]] = desc.attr_values[i];
}

std::string NodeArgs::Text(const std::string& key, const std::string& fallback) const {
    auto it = attrs_.find(key);
    return it == attrs_.end() ? fallback : it->second;
}

int64_t NodeArgs::Int(const std::string& key, int64_t fallback) const {
    auto it = attrs_.find(key);
    if (it == attrs_.end()) return fallback;
    const std::string& text = it->second;
    int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Both tests are needed: from_chars stops quietly at the first character it cannot use, so
    // "3x" would otherwise read as 3. Empty text and values beyond 64 bits set the error.
    if (error != std::errc() || end != text.data() + text.size()) {
        throw KernelError("attribute " + key + " is not an integer: " + text);
    }
    return value;
}

std::vector<int64_t> NodeArgs::Ints(const std::string& key, size_t count) const {
    auto it = attrs_.find(key);
    if (it == attrs_.end()) throw KernelError("attribute " + key + " is missing");
    std::string text = it->second;
    // Brackets and commas become spaces, so "[1, 2]" and "(1, 2)" read alike.
    for (char& c : text) {
        if (c == '[' || c == ']' || c == ',' || c == '(' || c == ')') c = ' ';
    }
    std::istringstream in(text);
    std::vector<int64_t> values;
    int64_t value;
    while (in >> value) values.push_back(value);
    // The loop ends at the first failed read; not being at the end then means a stray character,
    // as in "[1, x]".
    if (!in.eof() || values.size() != count) {
        throw KernelError("attribute " + key + " is not a list of " + std::to_string(count) +
                          " integers: " + it->second);
    }
    return values;
}

void NodeArgs::ExpectInputs(size_t count) const {
    if (inputs_.size() != count) {
        throw KernelError("expects " + std::to_string(count) + " inputs, got " +
                          std::to_string(inputs_.size()));
    }
}

void NodeArgs::ExpectType(const kpx_tensor& t, kpx_dtype dtype, const char* what) const {
    if (t.dtype != dtype) {
        throw KernelError(std::string(what) + " must be " +
                          (dtype == KPX_FLOAT32   ? "float32"
                           : dtype == KPX_FLOAT16 ? "float16"
                                                  : "uint8"));
    }
}

void NodeArgs::ExpectRank(const kpx_tensor& t, int ndim, const char* what) const {
    if (t.ndim != ndim) {
        throw KernelError(std::string(what) + " must have " + std::to_string(ndim) +
                          " dimensions, has " + std::to_string(t.ndim));
    }
}

void NodeArgs::ExpectOutputShape(const std::vector<int64_t>& shape) const {
    // The rank is compared first, so std::equal reads no more extents than the output declares.
    bool same = output_.ndim == static_cast<int32_t>(shape.size()) &&
                std::equal(shape.begin(), shape.end(), output_.shape);
    if (!same) {
        throw KernelError("declared output shape " +
                          ShapeText(output_.shape, static_cast<size_t>(output_.ndim)) +
                          " differs from the computed " + ShapeText(shape.data(), shape.size()));
    }
}

int64_t PaddedExtent(int64_t size, int64_t before, int64_t after, const char* what) {
    int64_t sum = 0;
    // Each builtin reports overflow instead of running into undefined signed arithmetic; 224 with
    // 1 before and 1 after gives 226.
    if (__builtin_add_overflow(size, before, &sum) || __builtin_add_overflow(sum, after, &sum)) {
        throw KernelError(std::string(what) + " too large");
    }
    return sum;
}

int64_t ScaledExtent(int64_t size, int64_t scale, const char* what) {
    int64_t product = 0;
    // 2^62 times 2 is 2^63, one more than int64_t holds, and raises the error.
    if (__builtin_mul_overflow(size, scale, &product)) {
        throw KernelError(std::string(what) + " too large");
    }
    return product;
}

}  // namespace kernels
