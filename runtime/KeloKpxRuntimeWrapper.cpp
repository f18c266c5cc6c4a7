/*
 * Drives a compiled network through TVM's graph executor, whose functions are looked up by name in
 * executor_module. LoadModel has to succeed first, because it creates that module; then an input
 * is set, the network run and the outputs fetched by index. Inside LoadModel a failed check throws
 * through LOG(FATAL) and ends as a false result, whereas in the other methods exceptions reach the
 * caller. The device member carries the choice between accelerator and CPU from the constructor
 * into the executor's creation.
 */
#include "runtime/KeloKpxRuntimeWrapper.h"

#include <dirent.h>

#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <regex>
#include <vector>

#include "tvm/runtime/container/array.h"
#include "tvm/runtime/container/shape_tuple.h"
#include "tvm/runtime/logging.h"
#include "tvm/runtime/ndarray.h"
#include "tvm/runtime/packed_func.h"
#include "tvm/runtime/profiling.h"
#include "tvm/runtime/registry.h"

namespace {

// The accelerator's device type in the model runtime.
constexpr int kDLKpx = 36;

// The whole file as text; empty when it cannot be read (a folder, say).
std::string ReadText(const std::string& path) {
    // A file that does not open yields an empty string without an exception. The iterators below
    // read the stream buffer directly, so an error thrown there is not turned into a stream state
    // and has to be caught.
    std::ifstream in(path);
    try {
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    } catch (const std::ios_base::failure&) {
        return std::string();
    }
}

}  // namespace

KeloKpxRuntimeWrapper::KeloKpxRuntimeWrapper() {
    device.device_type = kDLKpx;
    device.device_id = 0;
}

KeloKpxRuntimeWrapper::~KeloKpxRuntimeWrapper() = default;

bool KeloKpxRuntimeWrapper::LoadModel(const std::string& model_dir, uint64_t start_address) {
    try {
        LOG(INFO) << "Loading json data...";
        std::string json_data = ReadText(model_dir + "/deploy.json");
        // Graph text without "kpx" has no accelerator parts, so the executor is created for the
        // CPU. The choice stays in device, and later loads on this object use the CPU too.
        if (json_data.find("kpx") == std::string::npos && device.device_type != kDLCPU) {
            LOG(INFO) << "try as CPU Only";
            device.device_type = kDLCPU;
        }

        LOG(INFO) << "Loading runtime module...";
        tvm::runtime::Module mod_syslib =
            tvm::runtime::Module::LoadFromFile(model_dir + "/deploy.so", "");
        // The debug variant of the graph executor is created because it offers the "profile"
        // function that ProfileRun calls.
        const tvm::runtime::PackedFunc* create =
            tvm::runtime::Registry::Get("tvm.graph_executor_debug.create");
        if (create == nullptr) LOG(FATAL) << "tvm.graph_executor_debug.create is not available";
        executor_module = (*create)(json_data, mod_syslib, device.device_type,
                                    device.device_id);

        LOG(INFO) << "Loading parameters...";
        tvm::runtime::PackedFunc load_params = executor_module.GetFunction("load_params");
        std::string params_path = model_dir + "/deploy.params";
        std::ifstream params_in(params_path, std::ios::binary);
        if (!params_in) LOG(FATAL) << "unable to open file " + params_path;
        params_in.seekg(0, std::ios::end);
        std::streamoff end = params_in.tellg();
        params_in.seekg(0, std::ios::beg);
        // tellg reports failure as -1, which has to be caught before the conversion to an unsigned
        // length.
        if (end < 0) LOG(FATAL) << "error occured while reading the file";
        uint32_t length = static_cast<uint32_t>(end);
        // Not zero-filled: a bogus length costs no memory before the read fails.
        std::unique_ptr<char[]> params_data(new char[length]);
        if (!params_in.read(params_data.get(), length)) {
            LOG(FATAL) << "error occured while reading the file";
        }
        // This only points at params_data, which therefore has to stay alive until load_params
        // returns.
        TVMByteArray params_arr{params_data.get(), length};
        load_params(params_arr);

        tvm::runtime::PackedFunc set_start_address =
            executor_module.GetFunction("set_start_address");
        // A lookup that finds nothing gives a null function, so an executor without this entry
        // point still loads and start_address is ignored.
        if (set_start_address != nullptr) set_start_address(start_address);
        return true;
    } catch (const std::exception& e) {
        std::cerr << e.what() << std::endl;
        return false;
    }
}

// The static type of the address selects the overload: a uint32_t argument forces the CPU. The
// cast below is needed to reach the other overload instead of calling this one again.
bool KeloKpxRuntimeWrapper::LoadModel(const std::string& model_dir, uint32_t start_address) {
    device.device_type = kDLCPU;
    return LoadModel(model_dir, static_cast<uint64_t>(start_address));
}

// Describes the caller's buffer as a tensor without copying it first. The extents come from the
// executor's own input, and no length is passed, so data must hold that many elements.
template <typename T>
void KeloKpxRuntimeWrapper::SetInput(int index, const T* data) {
    tvm::runtime::NDArray input = executor_module.GetFunction("get_input")(index);
    tvm::runtime::ShapeTuple input_shape = input.Shape();
    std::vector<int64_t> shape(input_shape.begin(), input_shape.end());

    DLTensor tensor;
    tensor.data = const_cast<T*>(data);
    // This names where the source buffer lies, in host memory, even when the network runs on the
    // accelerator.
    tensor.device = DLDevice{kDLCPU, 0};
    tensor.ndim = static_cast<int32_t>(shape.size());
    // The type code is float for both element types: unsigned short gives 2 * 8 = 16 bits and so
    // passes as half precision.
    tensor.dtype = DLDataType{kDLFloat, static_cast<uint8_t>(sizeof(T) * 8), 1};
    // The tensor borrows the local vector's extents, so shape must outlive the set_input call.
    // Null strides mean densely packed, row-major data.
    tensor.shape = shape.data();
    tensor.strides = nullptr;
    tensor.byte_offset = 0;
    executor_module.GetFunction("set_input")(index, &tensor);
}

// The template's body is visible only here, so these two instantiations are the ones other sources
// can link against.
template void KeloKpxRuntimeWrapper::SetInput<float>(int index, const float* data);
template void KeloKpxRuntimeWrapper::SetInput<unsigned short>(int index,
                                                              const unsigned short* data);

void KeloKpxRuntimeWrapper::Run() { executor_module.GetFunction("run")(); }

void KeloKpxRuntimeWrapper::Run(int freq) { executor_module.GetFunction("run")(freq); }

int KeloKpxRuntimeWrapper::GetInputDataType(int index) {
    tvm::runtime::NDArray input = executor_module.GetFunction("get_input")(index);
    tvm::runtime::DataType type = input.DataType();
    if (type.is_float() && type.bits() == 32) return 0;
    if (type.is_float() && type.bits() == 16) return 1;
    return 3;
}

int64_t KeloKpxRuntimeWrapper::GetInputByteSize(int index) {
    tvm::runtime::NDArray input = executor_module.GetFunction("get_input")(index);
    // Bits are rounded up to whole bytes per element before the extents multiply in: a 16-bit
    // input of 1 x 3 x 640 x 640 gives 2 * 1228800 = 2457600 bytes.
    int64_t bytes = (input.DataType().bits() * input.DataType().lanes() + 7) / 8;
    for (int64_t extent : input.Shape()) bytes *= extent;
    return bytes;
}

std::vector<int64_t> KeloKpxRuntimeWrapper::GetInputShape(int index) {
    tvm::runtime::NDArray input = executor_module.GetFunction("get_input")(index);
    const auto shape = input.Shape();
    return std::vector<int64_t>(shape.begin(), shape.end());
}

int KeloKpxRuntimeWrapper::GetNumOutput() {
    int count = executor_module.GetFunction("get_num_outputs")();
    return count;
}

std::tuple<int, void*, int64_t> KeloKpxRuntimeWrapper::GetOutput(int index) {
    tvm::runtime::NDArray output = executor_module.GetFunction("get_output")(index);
    // Starting from 1 makes an output without dimensions count as one element, while an extent of
    // 0 gives 0.
    int64_t count = 1;
    for (int64_t dim : output.Shape()) count *= dim;
    tvm::runtime::DataType type = output.DataType();
    int type_code = 3;
    if (type.is_float() && type.bits() == 32) {
        type_code = 0;
    } else if (type.is_float() && type.bits() == 16) {
        type_code = 1;
    } else if (type.is_int() && type.bits() == 64) {
        type_code = 2;
    }
    // The local tensor handle is released on return, so the pointer is valid only while the
    // executor keeps its own storage for this output.
    return std::make_tuple(type_code, output->data, count);
}

// Throws when the folder cannot be opened. It needs no loaded model, since it looks at file names
// alone.
int KeloKpxRuntimeWrapper::GetNumInput(std::string dir) {
    DIR* handle = opendir(dir.c_str());
    if (handle == nullptr) LOG(FATAL) << "Can not open model dir : " + dir;
    const std::regex pattern("(input_)(.*)(bin)", std::regex::ECMAScript);
    int count = 0;
    while (dirent* entry = readdir(handle)) {
        // The whole name has to match: input_0.bin and input_bin count, input_0.bin.txt does not.
        if (std::regex_match(entry->d_name, pattern)) ++count;
    }
    closedir(handle);
    return count;
}

// Profiles with a frequency factor of 1.
void KeloKpxRuntimeWrapper::ProfileRun(const std::string& table_path, const std::string& csv_path) {
    ProfileRun(table_path, csv_path, 1);
}

void KeloKpxRuntimeWrapper::ProfileRun(const std::string& table_path, const std::string& csv_path,
                                       int freq) {
    // Left empty, so no additional metric collectors take part in the profiled run.
    tvm::runtime::Array<tvm::runtime::profiling::MetricCollector> collectors;
    tvm::runtime::profiling::Report report =
        executor_module.GetFunction("profile")(collectors, freq);
    // Both files are replaced if they exist. Failure to open or write them is not reported to the
    // caller.
    std::ofstream table(table_path, std::ios::trunc);
    table << report->AsTable(true, true, true) << "\n";
    std::ofstream csv(csv_path, std::ios::trunc);
    csv << report->AsCSV() << "\n";
}
