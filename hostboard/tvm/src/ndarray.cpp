/*
 * Creates tensors, describes them through a DLTensor and copies data in and out. Empty allocates
 * zeroed memory and hands it to View, which builds the container around it. The other members
 * reach that container through get(), which stops on an empty handle. The copies compare shape and
 * type, or the byte count, before memcpy, which checks nothing itself.
 */
#include "tvm/runtime/ndarray.h"

#include <cstdlib>
#include <cstring>

#include "tvm/runtime/logging.h"

namespace tvm {
namespace runtime {

namespace {

constexpr size_t kAlignment = 64;

size_t DenseBytes(const DLTensor& t) {
    DataType type(t.dtype);
    return static_cast<size_t>(ShapeElements(t.shape, t.ndim)) * type.bytes() * type.lanes();
}

}  // namespace

int64_t ShapeElements(const int64_t* shape, int ndim) {
    // Starting at 1 makes a tensor without dimensions count as one element; a zero dimension makes
    // the count 0.
    int64_t count = 1;
    for (int i = 0; i < ndim; ++i) count *= shape[i];
    return count;
}

NDArray::Container* NDArray::get() const {
    Container* node = as<Container>();
    ICHECK(node != nullptr) << "use of an empty NDArray";
    return node;
}

ShapeTuple NDArray::Shape() const { return get()->shape; }

runtime::DataType NDArray::DataType() const { return runtime::DataType(get()->dl_tensor.dtype); }

const DLTensor* NDArray::operator->() const { return &get()->dl_tensor; }

size_t NDArray::NumBytes() const { return DenseBytes(get()->dl_tensor); }

void NDArray::CopyFrom(const DLTensor* other) {
    ICHECK(other != nullptr) << "copy from a null tensor";
    const DLTensor& mine = get()->dl_tensor;
    if (other->ndim != mine.ndim ||
        !std::equal(other->shape, other->shape + other->ndim, mine.shape)) {
        LOG(FATAL) << "tensor shape does not match: " << other->ndim << " dimensions given";
    }
    if (runtime::DataType(other->dtype) != runtime::DataType(mine.dtype)) {
        LOG(FATAL) << "tensor type does not match: " << DLDataType2String(other->dtype)
                   << " given, " << DLDataType2String(mine.dtype) << " expected";
    }
    // Null strides mean dense row-major data. Otherwise the loop walks from the last dimension and
    // builds the stride each one must have: shape 2x3 needs strides 3 and 1. A dimension of size 1
    // is never stepped over, so its stride may be anything.
    if (other->strides != nullptr) {
        int64_t expected = 1;
        for (int i = other->ndim - 1; i >= 0; --i) {
            ICHECK(other->shape[i] == 1 || other->strides[i] == expected)
                << "only dense tensors can be copied";
            expected *= other->shape[i];
        }
    }
    ICHECK(other->data != nullptr) << "copy from a tensor without data";
    std::memcpy(mine.data, static_cast<const char*>(other->data) + other->byte_offset,
                DenseBytes(mine));
}

void NDArray::CopyFromBytes(const void* data, size_t nbytes) {
    ICHECK_EQ(nbytes, NumBytes()) << "expected " << NumBytes() << " bytes, got " << nbytes;
    std::memcpy(get()->dl_tensor.data, data, nbytes);
}

void NDArray::CopyToBytes(void* data, size_t nbytes) const {
    ICHECK_EQ(nbytes, NumBytes()) << "expected " << NumBytes() << " bytes, got " << nbytes;
    std::memcpy(data, get()->dl_tensor.data, nbytes);
}

NDArray NDArray::Empty(ShapeTuple shape, DLDataType dtype, DLDevice device) {
    runtime::DataType type(dtype);
    size_t bytes =
        static_cast<size_t>(ShapeElements(shape.data(), static_cast<int>(shape.size()))) *
        type.bytes() * type.lanes();
    // aligned_alloc wants a size that is a multiple of the alignment, so 100 bytes become 128. An
    // empty tensor still gets 64 bytes, which keeps its data pointer non-null.
    size_t rounded = (bytes + kAlignment - 1) / kAlignment * kAlignment;
    void* data = std::aligned_alloc(kAlignment, rounded == 0 ? kAlignment : rounded);
    if (data == nullptr) LOG(FATAL) << "out of memory for a tensor of " << bytes << " bytes";
    std::memset(data, 0, rounded);
    // From here the shared pointer owns the memory, so it is freed even if View throws; it needs
    // std::free to match aligned_alloc.
    std::shared_ptr<void> owner(data, std::free);
    return View(std::move(shape), dtype, device, data, std::move(owner));
}

NDArray NDArray::View(ShapeTuple shape, DLDataType dtype, DLDevice device, void* data,
                      std::shared_ptr<void> owner) {
    auto node = std::make_shared<Container>();
    node->shape = std::move(shape);
    node->storage = std::move(owner);
    DLTensor& t = node->dl_tensor;
    t.data = data;
    t.device = device;
    t.ndim = static_cast<int>(node->shape.size());
    t.dtype = dtype;
    // Points into the node's own shape, so the shape must be moved into the node first, and the
    // pointer holds only while the container lives.
    t.shape = const_cast<int64_t*>(node->shape.data());
    t.strides = nullptr;
    t.byte_offset = 0;
    return NDArray(std::move(node));
}

}  // namespace runtime
}  // namespace tvm
