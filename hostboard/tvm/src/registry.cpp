/*
 * Keeps one process-wide map from names to functions. Register creates or finds an entry, set_body
 * then fills it, and Get and ListNames read the map. A single mutex guards the map during each
 * lookup or insertion.
 */
#include "tvm/runtime/registry.h"

#include <map>
#include <memory>
#include <mutex>

namespace tvm {
namespace runtime {

namespace {

struct Table {
    std::mutex mutex;
    // unique_ptr keeps each entry at one address, so Get's pointers stay valid.
    std::map<std::string, std::unique_ptr<Registry>> entries;
};

Table& GlobalTable() {
    static Table* table = new Table();  // never destroyed: registrations outlive static order
    return *table;
}

}  // namespace

Registry& Registry::set_body(PackedFunc f) {
    func_ = std::move(f);
    return *this;
}

Registry& Registry::Register(const std::string& name, bool can_override) {
    Table& table = GlobalTable();
    std::lock_guard<std::mutex> lock(table.mutex);
    auto it = table.entries.find(name);
    if (it != table.entries.end()) {
        ICHECK(can_override) << "global function " << name << " is already registered";
        // An override reuses the entry, so its old body stays until set_body replaces it, and
        // pointers handed out by Get then see the new one.
        return *it->second;
    }
    auto& entry = table.entries[name];
    entry.reset(new Registry(name));
    return *entry;
}

const PackedFunc* Registry::Get(const std::string& name) {
    Table& table = GlobalTable();
    std::lock_guard<std::mutex> lock(table.mutex);
    auto it = table.entries.find(name);
    if (it == table.entries.end()) return nullptr;
    // A non-null result means the name is registered, not that set_body has already been called.
    return &it->second->func_;
}

std::vector<std::string> Registry::ListNames() {
    Table& table = GlobalTable();
    std::lock_guard<std::mutex> lock(table.mutex);
    std::vector<std::string> names;
    // The map is ordered, so the names come out sorted.
    for (const auto& [name, entry] : table.entries) names.push_back(name);
    return names;
}

}  // namespace runtime
}  // namespace tvm
