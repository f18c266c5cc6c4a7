// Tensors: NDArray is a shared handle to a DLTensor with its shape, owning or viewing storage.
#pragma once

#include <dlpack/dlpack.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "tvm/runtime/container/shape_tuple.h"
#include "tvm/runtime/data_type.h"
#include "tvm/runtime/object.h"

namespace tvm {
namespace runtime {

class NDArray : public ObjectRef {
  public:
    // The node: a DLTensor whose shape points into `shape`, kept alive with its storage.
    class Container : public Object {
      public:
        DLTensor dl_tensor{};
        ShapeTuple shape;
        std::shared_ptr<void> storage;
    };

    using ContainerType = Container;
    NDArray() = default;
    explicit NDArray(std::shared_ptr<Object> node) : ObjectRef(std::move(node)) {}

    ShapeTuple Shape() const;
    runtime::DataType DataType() const;
    const DLTensor* operator->() const;
    // Bytes of the dense data: elements times element size.
    size_t NumBytes() const;

    // Copies a dense tensor of the same shape and type into this one; raises an Error otherwise.
    void CopyFrom(const DLTensor* other);
    void CopyFromBytes(const void* data, size_t nbytes);
    void CopyToBytes(void* data, size_t nbytes) const;

    // A zero-filled, 64-byte aligned tensor on the CPU.
    static NDArray Empty(ShapeTuple shape, DLDataType dtype, DLDevice device);
    // A tensor over existing storage; `owner` keeps the storage alive.
    static NDArray View(ShapeTuple shape, DLDataType dtype, DLDevice device, void* data,
                        std::shared_ptr<void> owner);

  private:
    Container* get() const;
};

// Number of elements of a shape (1 for no dimensions).
int64_t ShapeElements(const int64_t* shape, int ndim);

}  // namespace runtime
}  // namespace tvm
