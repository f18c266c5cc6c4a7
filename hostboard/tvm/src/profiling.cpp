/*
 * Turns recorded operator calls into an aligned text table or CSV. AsTable groups the calls
 * through Rows, sorts them if asked, formats everything as text cells and only then measures the
 * columns, because the widths depend on the formatted text. AsCSV writes one line per call without
 * grouping. Both give percentages of total_us, or 0 when that is not positive.
 */
#include "tvm/runtime/profiling.h"

#include <algorithm>
#include <iomanip>
#include <map>
#include <sstream>

namespace tvm {
namespace runtime {
namespace profiling {

namespace {

struct Row {
    std::string name;
    double duration_us = 0;
    std::string device;
    int count = 0;
    std::string shapes;
};

std::string Fixed(double value, int decimals) {
    std::ostringstream text;
    text << std::fixed << std::setprecision(decimals) << value;
    return text.str();
}

// The vector keeps the rows in order of first appearance while the map finds the row of a key. Two
// calls with the same key that take 10 and 15 us become one row with 25 us and count 2; the device
// shown is that of the first call.
std::vector<Row> Rows(const std::vector<CallRecord>& calls, bool aggregate) {
    std::vector<Row> rows;
    std::map<std::pair<std::string, std::string>, size_t> index;
    for (const CallRecord& call : calls) {
        // Aggregation joins calls of the same operator on the same shapes, as a per-kind view.
        std::string name = aggregate ? call.op : call.name;
        // Calls are joined without aggregation too, when both name and shapes are equal. Different
        // shapes always give separate rows.
        auto key = std::make_pair(name, call.argument_shapes);
        auto it = index.find(key);
        if (it == index.end()) {
            // Must come before the push_back, while the size is still the index of the new row. An
            // index stays right when the vector grows, where a pointer would not.
            index[key] = rows.size();
            rows.push_back(Row{name, call.duration_us, call.device, 1, call.argument_shapes});
        } else {
            rows[it->second].duration_us += call.duration_us;
            rows[it->second].count += 1;
        }
    }
    return rows;
}

}  // namespace

String ReportNode::AsTable(bool sort, bool aggregate, bool compute_col_sums) const {
    std::vector<Row> rows = Rows(calls, aggregate);
    if (sort) {
        // Longest first; the stable sort keeps rows of equal duration in their earlier order.
        std::stable_sort(rows.begin(), rows.end(),
                         [](const Row& a, const Row& b) { return a.duration_us > b.duration_us; });
    }
    double sum_us = 0;
    int sum_count = 0;
    for (const Row& row : rows) {
        sum_us += row.duration_us;
        sum_count += row.count;
    }
    auto percent = [&](double us) { return total_us > 0 ? 100.0 * us / total_us : 0.0; };

    std::vector<std::vector<std::string>> cells;
    cells.push_back({"Name", "Duration (us)", "Percent", "Device", "Count", "Argument Shapes"});
    for (const Row& row : rows) {
        cells.push_back({row.name, Fixed(row.duration_us, 2), Fixed(percent(row.duration_us), 2),
                         row.device, std::to_string(row.count), row.shapes});
    }
    if (compute_col_sums) {
        cells.push_back({"Sum", Fixed(sum_us, 2), Fixed(percent(sum_us), 2), "",
                         std::to_string(sum_count), ""});
    }
    // Shows total_us, not the sum of the rows, so it can differ from the Sum line. The device is
    // taken from the first row after sorting.
    cells.push_back({"Total", Fixed(total_us, 2), "", rows.empty() ? "" : rows[0].device, "", ""});

    std::vector<size_t> widths(cells[0].size(), 0);
    for (const auto& line : cells) {
        for (size_t c = 0; c < line.size(); ++c) widths[c] = std::max(widths[c], line[c].size());
    }
    std::ostringstream text;
    for (size_t r = 0; r < cells.size(); ++r) {
        // The rule goes above the summary lines: the last two with column sums, otherwise just the
        // last.
        if (r == cells.size() - (compute_col_sums ? 2 : 1)) text << "----------\n";
        for (size_t c = 0; c < cells[r].size(); ++c) {
            // Names and texts left-aligned, numbers right-aligned.
            bool left = c == 0 || c == 3 || c == 5;
            text << (left ? std::left : std::right) << std::setw(static_cast<int>(widths[c]))
                 << cells[r][c] << (c + 1 < cells[r].size() ? "  " : "");
        }
        text << "\n";
    }
    std::string table = text.str();
    // Drops the final newline. The header and Total lines are always there, so the text is never
    // empty.
    table.pop_back();
    return table;
}

String ReportNode::AsCSV() const {
    std::ostringstream text;
    text << "Name,Op,Duration (us),Percent,Device,Count,Argument Shapes";
    for (const CallRecord& call : calls) {
        double percent = total_us > 0 ? 100.0 * call.duration_us / total_us : 0.0;
        // The count is fixed at 1 as calls are not joined here. The shapes are quoted so that
        // commas in them do not split the field.
        text << "\n"
             << call.name << "," << call.op << "," << Fixed(call.duration_us, 2) << ","
             << Fixed(percent, 2) << "," << call.device << ",1,\"" << call.argument_shapes << "\"";
    }
    return text.str();
}

}  // namespace profiling
}  // namespace runtime
}  // namespace tvm
