// ShapeTuple: an immutable list of tensor dimensions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

namespace tvm {
namespace runtime {

// Owns its dimensions, so a copy is independent. Pointers from data(), begin() and end() last only
// while this tuple lives and is not assigned to.
class ShapeTuple {
  public:
    using index_type = int64_t;
    ShapeTuple() = default;
    explicit ShapeTuple(std::vector<index_type> dims) : dims_(std::move(dims)) {}
    // Braces list dimensions: ShapeTuple{3} is one dimension of 3, not three dimensions.
    ShapeTuple(std::initializer_list<index_type> dims) : dims_(dims) {}

    size_t size() const { return dims_.size(); }
    // Unchecked: i must be below size(). at() throws std::out_of_range instead.
    index_type operator[](size_t i) const { return dims_[i]; }
    index_type at(size_t i) const { return dims_.at(i); }
    const index_type* data() const { return dims_.data(); }
    // Iterators are plain pointers to the dimensions.
    const index_type* begin() const { return dims_.data(); }
    const index_type* end() const { return dims_.data() + dims_.size(); }
    bool operator==(const ShapeTuple& other) const { return dims_ == other.dims_; }

  private:
    std::vector<index_type> dims_;
};

}  // namespace runtime
}  // namespace tvm
