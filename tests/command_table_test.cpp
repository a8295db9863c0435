// The dispatcher against the command contract app-config/commands.json, from
// which the front end's typed calls are generated: both sides must agree on
// every name, on which commands run at once on the main thread, and on the
// names and JSON types of the arguments.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <set>

#include "command_registry.h"
#include "dispatcher.h"
#include "support/support.h"
#include "util/json.h"

using namespace corvanta;
using corvanta::testing::TestApp;
using json::Json;

namespace {

Json contract() {
    auto text = corvanta::testing::read_file(fs::path(CORVANTA_SOURCE_DIR) / "app-config" / "commands.json");
    auto doc = json::parse_strict(text);
    EXPECT_TRUE(doc.ok()) << (doc.ok() ? "" : doc.error());
    return doc.ok() ? *doc : Json::object();
}

struct Arg {
    std::string name;
    std::string type;
    bool optional;
};

std::vector<Arg> args_of(const Json& command) {
    std::vector<Arg> out;
    for (const auto& [key, type] : command["args"].items()) {
        bool optional = !key.empty() && key.back() == '?';
        out.push_back({optional ? key.substr(0, key.size() - 1) : key, type.get<std::string>(), optional});
    }
    return out;
}

// A value of another JSON type than the argument's.
Json wrong_value(const std::string& type) {
    if (type == "string" || type.front() == '"' || type == "SoftwareType" || type == "ClaudeMode") return Json(7);
    return Json("wrong");
}

// Runs one call and waits (bounded) for its answer.
std::optional<Reply> answer(Dispatcher& d, App& app, const std::string& cmd, const Json& args) {
    auto parsed = Args::parse(cmd, json::dump(args));
    if (!parsed.ok()) return std::nullopt;
    auto p = std::make_shared<std::promise<Reply>>();
    auto f = p->get_future();
    if (!d.dispatch(app, Call{cmd, std::move(*parsed), "main", [p](Reply r) { p->set_value(std::move(r)); }}))
        return std::nullopt;
    if (f.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return std::nullopt;
    return f.get();
}

std::string missing_text(const std::string& cmd, const std::string& key) {
    return "invalid args `" + key + "` for command `" + cmd + "`: command " + cmd + " missing required key " + key;
}

}  // namespace

TEST(CommandTable, TheDispatcherRoutesExactlyTheContractsCommands) {
    const Json table = contract()["commands"];
    ASSERT_EQ(table.size(), 80u);
    std::set<std::string> expected, expected_sync;
    for (const auto& [name, c] : table.items()) {
        expected.insert(name);
        if (c["sync"].get<bool>()) expected_sync.insert(name);
    }
    EXPECT_EQ(expected_sync, (std::set<std::string>{"get_api_base_url", "log_to_terminal", "check_claude_authenticated",
                                                    "get_loader_status", "check_loader_versions"}));

    auto d = build_dispatcher();
    auto names = d->names();
    std::set<std::string> registered(names.begin(), names.end());
    std::vector<std::string> missing, extra;
    std::set_difference(expected.begin(), expected.end(), registered.begin(), registered.end(),
                        std::back_inserter(missing));
    std::set_difference(registered.begin(), registered.end(), expected.begin(), expected.end(),
                        std::back_inserter(extra));
    EXPECT_TRUE(missing.empty()) << "in the contract, not routed: " << ::testing::PrintToString(missing);
    EXPECT_TRUE(extra.empty()) << "routed, not in the contract: " << ::testing::PrintToString(extra);
    for (const auto& name : registered) EXPECT_EQ(d->is_sync(name), expected_sync.count(name) == 1) << name;
}

// Calls that leave out a required argument, or give one a value of the wrong
// type, are refused before any body runs; the texts name the argument the
// core reads, which must be one the contract declares.
TEST(CommandTable, TheCoreReadsTheArgumentsTheContractDeclares) {
    const Json table = contract()["commands"];
    TestApp t;
    auto d = build_dispatcher();
    for (const auto& [name, c] : table.items()) {
        auto args = args_of(c);
        std::vector<Arg> required;
        std::copy_if(args.begin(), args.end(), std::back_inserter(required), [](const Arg& a) { return !a.optional; });
        if (required.empty()) continue;  // such a call would run the command
        SCOPED_TRACE(name);

        // Nothing given: the first argument read is missing.
        auto empty = answer(*d, *t.app, name, Json::object());
        ASSERT_TRUE(empty && !empty->ok()) << "a call without arguments was not refused";
        bool named = false;
        for (const auto& a : required) named = named || empty->error() == missing_text(name, a.name);
        EXPECT_TRUE(named) << empty->error();

        // Each declared argument alone, of the wrong type: refused for its type,
        // or for a missing argument the contract also declares.
        for (const auto& a : args) {
            SCOPED_TRACE(a.name);
            auto r = answer(*d, *t.app, name, Json{{a.name, wrong_value(a.type)}});
            ASSERT_TRUE(r && !r->ok());
            const std::string& e = r->error();
            bool about_it = e.rfind("invalid args `" + a.name + "` for command `" + name + "`: invalid", 0) == 0;
            bool other_missing = false;
            for (const auto& o : required)
                other_missing = other_missing || (o.name != a.name && e == missing_text(name, o.name));
            EXPECT_TRUE(about_it || other_missing) << e;
        }
    }
}
