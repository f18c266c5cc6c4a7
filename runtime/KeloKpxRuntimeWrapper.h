// KeloKpxRuntimeWrapper: loads the compiled detection network from a model directory
// ("deploy.json", "deploy.so", "deploy.params") and runs it through the model runtime's graph
// executor, on the accelerator (device type 36) or, for a model built without accelerator
// code, on the CPU (device type 1).
//
// Data type codes: 0 = 32-bit float, 1 = 16-bit float, 2 = 64-bit signed integer (outputs only),
// 3 = any other element type.
#pragma once

#include <dlpack/dlpack.h>

#include <cstdint>
#include <string>
#include <vector>
#include <tuple>

#include "tvm/runtime/module.h"

// The runtime's device description: device type and id. Plain integers, since the accelerator's
// type 36 is not one of DLPack's enumerators.
struct RuntimeDevice {
    int32_t device_type;
    int32_t device_id;
};

class KeloKpxRuntimeWrapper {
  public:
    KeloKpxRuntimeWrapper();
    ~KeloKpxRuntimeWrapper();

    // Loads the model; the executor's accelerator memory begins at start_address. On failure
    // the reason goes to the error stream and the result is false.
    bool LoadModel(const std::string& model_dir, uint64_t start_address);
    // The same on the CPU.
    bool LoadModel(const std::string& model_dir, uint32_t start_address);

    // Copies a buffer of the input's shape into input `index`: float for a 32-bit input,
    // unsigned short (raw half-precision bits) for a 16-bit one.
    template <typename T>
    void SetInput(int index, const T* data);

    void Run();
    // freq: the accelerator's frequency factor for this run.
    void Run(int freq);

    int GetInputDataType(int index);
    // Bytes of the input tensor: elements times element size.
    int64_t GetInputByteSize(int index);
    // Extents of input index as the model declares them (e.g. 1, 3, 640, 640).
    std::vector<int64_t> GetInputShape(int index);
    int GetNumOutput();
    // (data type code, pointer to the executor's output storage, element count). The storage
    // is overwritten by the next run.
    std::tuple<int, void*, int64_t> GetOutput(int index);
    // Number of entries of `dir` named input_<anything>bin.
    int GetNumInput(std::string dir);

    // One profiled run: the report's table into table_path and its CSV form into csv_path.
    void ProfileRun(const std::string& table_path, const std::string& csv_path);
    void ProfileRun(const std::string& table_path, const std::string& csv_path, int freq);

  private:
    RuntimeDevice device;
    tvm::runtime::Module executor_module;
};
