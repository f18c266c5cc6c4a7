// Reference-counted objects: handles (ObjectRef) share one node (Object) of a concrete kind.
#pragma once

#include <memory>
#include <utility>

namespace tvm {
namespace runtime {

class Object : public std::enable_shared_from_this<Object> {
  public:
    virtual ~Object() = default;
};

class ObjectRef {
  public:
    ObjectRef() = default;
    using ContainerType = Object;
    explicit ObjectRef(std::shared_ptr<Object> node) : node_(std::move(node)) {}

    bool defined() const { return node_ != nullptr; }
    long use_count() const { return node_.use_count(); }
    const std::shared_ptr<Object>& node() const { return node_; }

    // The node as the given kind, or nullptr when it is of another kind or empty.
    template <typename T>
    T* as() const {
        return dynamic_cast<T*>(node_.get());
    }

  protected:
    std::shared_ptr<Object> node_;
};

}  // namespace runtime
}  // namespace tvm
