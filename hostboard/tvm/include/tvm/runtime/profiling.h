// Profiling: per-node timings of one run, as a table or as CSV.
#pragma once

#include <string>
#include <vector>

#include "tvm/runtime/container/string.h"
#include "tvm/runtime/object.h"

namespace tvm {
namespace runtime {
namespace profiling {

// Collects extra metrics during a profiled run. The host board's executor takes none beyond
// its own timings; the type is here for the call's shape.
class MetricCollectorNode : public Object {};

class MetricCollector : public ObjectRef {
  public:
    using ContainerType = MetricCollectorNode;
    explicit MetricCollector(std::shared_ptr<Object> node) : ObjectRef(std::move(node)) {}
};

// One call of an operator during the profiled run.
struct CallRecord {
    std::string name;
    std::string op;
    double duration_us = 0;
    std::string device;
    std::string argument_shapes;
};

class ReportNode : public Object {
  public:
    std::vector<CallRecord> calls;
    // Wall time of the whole run, executor included.
    double total_us = 0;

    // sort: longest first; aggregate: one row per name and argument shapes with a count;
    // compute_col_sums: a "Sum" row. A "Total" row with the wall time closes the table.
    String AsTable(bool sort = true, bool aggregate = true,
                   bool compute_col_sums = true) const;
    // One line per call: Name,Op,Duration (us),Percent,Device,Count,Argument Shapes.
    String AsCSV() const;
};

class Report : public ObjectRef {
  public:
    using ContainerType = ReportNode;
    Report() = default;
    explicit Report(std::shared_ptr<Object> node) : ObjectRef(std::move(node)) {}
    const ReportNode* operator->() const { return as<ReportNode>(); }
};

}  // namespace profiling
}  // namespace runtime
}  // namespace tvm
