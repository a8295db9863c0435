/*
 * Compares what the program registers or sends with the constant tables of contract_tables.h. The
 * command checks gather every mismatch before answering, so one run names them all, while the
 * event check returns at its first mismatch. An empty Status means agreement, and nothing is kept
 * between calls.
 */
#include "contract.h"

#include <algorithm>
#include <set>

#include "contract_tables.h"
#include "dispatcher.h"

namespace corvanta::contract {

namespace {

std::string joined(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
    return out;
}

}  // namespace

Status check_commands(const Dispatcher& dispatcher) {
    const auto names = dispatcher.names();
    // The set gives quick lookups and lets the extras below come out in sorted order; missing
    // names follow the table's order.
    const std::set<std::string> registered(names.begin(), names.end());
    std::vector<std::string> missing, extra, sync;
    std::set<std::string> declared;
    for (const auto& c : kCommands) {
        declared.emplace(c.name);
        // The sync flag is compared only for a registered name, so a command lands in one list at
        // most.
        if (!registered.count(std::string(c.name)))
            missing.emplace_back(c.name);
        else if (dispatcher.is_sync(c.name) != c.sync)
            sync.emplace_back(c.name);
    }
    for (const auto& n : registered)
        if (!declared.count(n)) extra.push_back(n);
    if (missing.empty() && extra.empty() && sync.empty()) return {};
    std::string text = "Commands differ from the contract:";
    if (!missing.empty()) text += " not registered: " + joined(missing) + ";";
    if (!extra.empty()) text += " not in the contract: " + joined(extra) + ";";
    if (!sync.empty()) text += " sync differs: " + joined(sync) + ";";
    // Each group ends in a semicolon, so the last one is dropped: with only a and b missing, the
    // text ends "not registered: a, b".
    text.pop_back();
    return err(std::move(text));
}

Status check_plugin_commands(const std::vector<std::string>& registered) {
    const std::set<std::string> have(registered.begin(), registered.end());
    std::vector<std::string> missing;
    for (const auto& name : kPluginCommands)
        if (!have.count(std::string(name))) missing.emplace_back(name);
    if (missing.empty()) return {};
    return err("Plugin commands missing from the frame: " + joined(missing));
}

Status check_event(std::string_view event, const json::Json& payload) {
    const auto* spec =
        std::find_if(std::begin(kEvents), std::end(kEvents), [&](const EventSpec& e) { return e.name == event; });
    if (spec == std::end(kEvents)) return err("event " + std::string(event) + " is not in the contract");
    // Where the contract names no fields, a payload of any shape passes, even one that is not an
    // object.
    if (!spec->fields_named) return {};
    if (!payload.is_object()) return err("event " + std::string(event) + ": the payload is not an object");
    for (const auto& f : spec->fields)
        if (!f.optional && !payload.contains(std::string(f.name)))
            return err("event " + std::string(event) + ": the payload lacks " + std::string(f.name));
    // The loop above finds absent required fields; this one finds unknown keys. Only names are
    // compared, so a value of the wrong type still passes.
    for (const auto& [key, value] : payload.items()) {
        const bool known =
            std::any_of(spec->fields.begin(), spec->fields.end(), [&](const FieldSpec& f) { return f.name == key; });
        if (!known)
            return err("event " + std::string(event) + ": the payload's field " + key + " is not in the contract");
    }
    return {};
}

}  // namespace corvanta::contract
