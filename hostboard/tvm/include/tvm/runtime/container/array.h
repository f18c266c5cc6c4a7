// Array<T>: a shared, immutable list of object handles passed through packed functions.
#pragma once

#include <vector>

#include "tvm/runtime/object.h"

namespace tvm {
namespace runtime {

class ArrayNode : public Object {
  public:
    std::vector<ObjectRef> items;
};

template <typename T>
class Array : public ObjectRef {
  public:
    using ContainerType = ArrayNode;
    Array() : ObjectRef(std::make_shared<ArrayNode>()) {}
    explicit Array(std::shared_ptr<Object> node) : ObjectRef(std::move(node)) {}

    size_t size() const { return node()->items.size(); }
    bool empty() const { return size() == 0; }
    T operator[](size_t i) const { return T(node()->items.at(i).node()); }
    void push_back(const T& item) { node()->items.push_back(item); }

  private:
    ArrayNode* node() const { return as<ArrayNode>(); }
};

}  // namespace runtime
}  // namespace tvm
