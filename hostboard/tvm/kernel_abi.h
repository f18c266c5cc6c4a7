// The contract between the graph executor and the operator library "deploy.so".
//
// For every operator node the executor calls kpx_create_<func_name> once at load with the node's
// attributes and its input tensors. The kernel checks them against the output the graph
// declares, prepares its computation and chooses the storage layout of its output: any layout
// of its own (an opaque token that consumers in the same library understand) or dense
// row-major when the executor requires it (graph outputs). It reports the output's storage size
// and the scratch memory it needs during a run. The executor then places every tensor in one
// arena and gives all kernels one shared scratch area, both allocated once.
//
// pack() is called after parameters are loaded: kernels repack weights once into their own
// layout. run() computes the node from the input storages into the output storage, unless the
// kernel reported its output to be its inputs back to back and the executor placed them so.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KPX_KERNEL_ABI_VERSION 2
#define KPX_MAX_DIMS 6
#define KPX_ERROR_SIZE 256

// KPX_UINT8 tensors pass int8 steps between convolutions (the producer's "output_scale").
typedef enum { KPX_FLOAT32 = 0, KPX_FLOAT16 = 1, KPX_OTHER_TYPE = 2, KPX_UINT8 = 3 } kpx_dtype;

typedef struct {
    int32_t ndim;
    int64_t shape[KPX_MAX_DIMS];
    int32_t dtype;       // kpx_dtype
    const void* layout;  // NULL: dense row-major; else owned by the producing kernel
    uint64_t bytes;      // storage size in that layout
} kpx_tensor;

typedef struct {
    // In: the node's attributes and inputs, and whether the output must be dense.
    int32_t num_attrs;
    const char* const* attr_keys;
    const char* const* attr_values;
    int32_t num_inputs;
    const kpx_tensor* inputs;
    int32_t dense_output;
    // In: ndim, shape and dtype declared by the graph. Out: layout and bytes.
    kpx_tensor output;
    // Out: scratch bytes needed by run().
    uint64_t scratch_bytes;
    // Out: 1 when the output's storage is its inputs' storages back to back, in input order
    // (a concatenation of single images whose channels lie in whole blocks): the executor may
    // then place the inputs inside the output and leave the node out of the run.
    int32_t output_is_inputs;
    // Out: why creation failed.
    char error[KPX_ERROR_SIZE];
} kpx_op_desc;

typedef struct kpx_op {
    void* self;
    // Both return 0 on success; otherwise `error` says why.
    int32_t (*pack)(struct kpx_op* op, const void* const* inputs);
    int32_t (*run)(struct kpx_op* op, const void* const* inputs, void* output, void* scratch);
    void (*destroy)(struct kpx_op* op);
    char error[KPX_ERROR_SIZE];
} kpx_op;

// Exported by deploy.so.
typedef int32_t (*kpx_abi_version_fn)(void);
// Exported as kpx_create_<func_name>; returns NULL and fills desc->error on failure.
typedef kpx_op* (*kpx_create_fn)(kpx_op_desc* desc);

#ifdef __cplusplus
}
#endif
