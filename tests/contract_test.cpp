// The core's checks against the bridge contract: the command registry and the
// frame's plugin commands (both checked at start), and the events the core
// sends (checked by every suite's recording sink).
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "command_registry.h"
#include "contract.h"
#include "contract_names.h"
#include "contract_tables.h"
#include "dispatcher.h"
#include "support/frame_fixture.h"
#include "support/support.h"

using namespace corvanta;
using json::Json;

namespace {

// A registry of the contract's commands, changed by edit before building.
std::unique_ptr<Dispatcher> registry(const std::function<void(std::vector<contract::CommandSpec>&)>& edit) {
    // The edit works on a copy of the contract's table, so a case cannot change what
    // check_commands compares against or what later cases start from.
    std::vector<contract::CommandSpec> specs(std::begin(contract::kCommands), std::end(contract::kCommands));
    edit(specs);
    auto d = std::make_unique<Dispatcher>();
    for (const auto& c : specs) {
        // One stub serves all commands, because these tests compare names and sync flags and never
        // dispatch a call.
        Handler h = [](App&, Args&) { return reply_null(); };
        if (c.sync)
            d->add_sync(std::string(c.name), h);
        else
            d->add_async(std::string(c.name), h);
    }
    return d;
}

// A name that is not in the list changes nothing and raises no error, so a misspelt name would
// show up only as a failed expectation in the calling test.
void set_sync(std::vector<contract::CommandSpec>& specs, std::string_view name, bool sync) {
    for (auto& c : specs)
        if (c.name == name) c.sync = sync;
}

}  // namespace

TEST(Contract, TheApplicationsRegistryIsTheContractsCommands) {
    auto d = build_dispatcher();
    Status s = contract::check_commands(*d);
    EXPECT_TRUE(s.ok()) << s.error();
}

TEST(Contract, ARegistryThatDiffersIsRefusedNamingEachDifference) {
    struct Case {
        const char* what;
        std::function<void(std::vector<contract::CommandSpec>&)> edit;
        const char* error;  // nullptr: accepted
    };
    // Each expected text is matched whole, so wording, order and separators count. Renaming logout
    // to log_out is one edit but two differences: the contract's name is no longer registered, and
    // the new name is unknown to the contract. Names within one kind are joined by commas, and
    // kinds by semicolons.
    const Case cases[] = {
        {"as declared", [](auto&) {}, nullptr},
        {"one left out", [](auto& s) { std::erase_if(s, [](const auto& c) { return c.name == "zip_tool_files"; }); },
         "Commands differ from the contract: not registered: zip_tool_files"},
        {"one renamed",
         [](auto& s) {
             for (auto& c : s)
                 if (c.name == "logout") c.name = "log_out";
         },
         "Commands differ from the contract: not registered: logout; not in the contract: log_out"},
        {"sync flags turned",
         [](auto& s) {
             // The flags are turned in opposite directions, one from sync to async and one from
             // async to sync, so a check that noticed just one direction would fail here.
             set_sync(s, "get_api_base_url", false);
             set_sync(s, "restart_app", true);
         },
         "Commands differ from the contract: sync differs: get_api_base_url, restart_app"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The temporary dispatcher lives until the end of this statement, long enough for the
        // check; afterwards only the status is used.
        Status s = contract::check_commands(*registry(c.edit));
        if (!c.error) {
            EXPECT_TRUE(s.ok()) << s.error();
        } else {
            ASSERT_FALSE(s.ok());
            EXPECT_EQ(s.error(), c.error);
        }
    }
}

TEST(Contract, TheFramesServicesHoldEveryPluginCommandThePagesCall) {
    corvanta::testing::frame::FrameHarness h;
    const auto registered = h.frame->plugin_commands();
    Status s = contract::check_plugin_commands(registered);
    EXPECT_TRUE(s.ok()) << s.error();

    // Taking two names out of the frame's real list shows that the success above is not empty: the
    // same check must report both, with dialog ahead of store in the text.
    std::vector<std::string> without;
    for (const auto& name : registered)
        if (name != "plugin:store|update" && name != "plugin:dialog|ask") without.push_back(name);
    s = contract::check_plugin_commands(without);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), "Plugin commands missing from the frame: plugin:dialog|ask, plugin:store|update");
}

TEST(Contract, AnEventIsHeldToItsNameAndItsPayloadsFields) {
    struct Case {
        const char* event;
        Json payload;
        const char* error;  // nullptr: fits
    };
    // The rows separate three rules: a required field must be there, an optional one may be absent
    // or null, and an undeclared one is refused. For session-ended, success alone passes while
    // exit_code alone fails. The name missing its last letter shows that event names are compared
    // whole and not by prefix.
    const Case cases[] = {
        {"claude:install-progress", Json{{"line", "x"}}, nullptr},
        {"claude:session-ended", Json{{"success", true}}, nullptr},  // the other fields may be absent
        {"claude:session-ended", Json{{"success", false}, {"exit_code", nullptr}, {"error", "e"}}, nullptr},
        {"claude:stream", Json{{"type", "text"}, {"content", "x"}}, nullptr},  // a union: not by fields
        {"deep-link-received", Json("corvanta://x"), nullptr},
        {"claude:session-ended", Json{{"exit_code", 0}}, "event claude:session-ended: the payload lacks success"},
        {"claude:install-progress", Json{{"line", "x"}, {"text", "x"}},
         "event claude:install-progress: the payload's field text is not in the contract"},
        {"claude:install-progress", Json("x"), "event claude:install-progress: the payload is not an object"},
        {"claude:install-progres", Json{{"line", "x"}}, "event claude:install-progres is not in the contract"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.event) + " " + json::dump(c.payload));
        Status s = contract::check_event(c.event, c.payload);
        if (!c.error) {
            EXPECT_TRUE(s.ok()) << s.error();
        } else {
            // The assertion ends the test here if the event was accepted, so error() is not read
            // from a successful status.
            ASSERT_FALSE(s.ok());
            EXPECT_EQ(s.error(), c.error);
        }
    }
}

// The suites' sink fails the running test for an event outside the contract,
// so a renamed event or payload field on the core's side fails its suites.
TEST(Contract, TheTestAppsSinkFailsAnEventOutsideTheContract) {
    corvanta::testing::TestApp t;
    // The macro catches the failure that the sink raises inside the statement and passes only if
    // there is exactly one, non-fatal, containing this text. Without it the deliberate bad event
    // would fail this test itself.
    EXPECT_NONFATAL_FAILURE((void)t.app->events().emit(claude_binary::kEventInstallProgress, Json{{"text", "x"}}),
                            "event claude:install-progress: the payload lacks line");
    EXPECT_NONFATAL_FAILURE((void)t.app->events().emit_to("main", "claude:progress", Json{{"line", "x"}}),
                            "event claude:progress is not in the contract");
    (void)t.app->events().emit(claude_binary::kEventInstallProgress, Json{{"line", "x"}});
    // The sink records an event even when it fails the contract: the two counted are the refused
    // payload with text and the good one with line. The event sent as claude:progress has another
    // name and is not counted.
    EXPECT_EQ(t.sink->named(claude_binary::kEventInstallProgress).size(), 2u);
}
