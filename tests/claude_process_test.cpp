// The runner and the run commands, against a fake agent program (a shell
// script that records its argument vector and environment and replays a
// transcript) and, when it is installed, the real agent package.
#include <gtest/gtest.h>
#include <httplib.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <iostream>
#include <list>
#include <map>
#include <sstream>
#include <thread>

#include "bedrock.h"
#include "claude_binary.h"
#include "claude_process.h"
#include "dispatcher.h"
#include "logger.h"
#include "store.h"
#include "support/claude_fakes.h"
#include "support/model_api_standin.h"
#include "support/storage_support.h"
#include "support/support.h"
#include "util/process_tree.h"
#include "util/text.h"
#include "util/uuid.h"

namespace cp = corvanta::claude_process;
namespace json = corvanta::json;
namespace fs = std::filesystem;
using namespace corvanta;
using namespace corvanta::testing;

namespace {

const fs::path kFixtures = CORVANTA_FIXTURES_DIR;

// The suite runs in a network namespace of its own with only loopback up, so
// the real agent program can reach nothing but the test's stand-ins. Entered
// before main, while the process has one thread; without the privilege the
// real-agent tests point the agent's proxies at a closed loopback port.
bool enter_loopback_only_network() {
    if (::unshare(CLONE_NEWNET) != 0) return false;
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
    up = up && ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    ::close(s);
    return up;
}
const bool kLoopbackOnly = enter_loopback_only_network();
const std::string kSession = "4f1c2a9e-7b3d-4e8a-9c61-2d5e8f0a1b37";

std::vector<std::string> split_nul(const std::string& block) {
    std::vector<std::string> out;
    for (auto piece : text::split(block, '\0')) out.emplace_back(piece);
    // Each argument ends with its NUL: what follows the last one is none.
    if (!out.empty() && out.back().empty()) out.pop_back();
    return out;
}

// A zombie waiting for its (new) parent counts as ended.
bool process_gone(pid_t pid) { return !process::is_alive(pid); }

bool eventually(const std::function<bool()>& cond, int timeout_ms = 10000) {
    for (int waited = 0; waited < timeout_ms; waited += 20) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return cond();
}

// ---------------------------------------------------------------------------
// A test application with the fake agent installed as the chosen program.

class AgentTest : public ::testing::Test {
protected:
    void SetUp() override {
        Store::reset_registry_for_tests();
        app().states().manage(std::make_shared<cp::ClaudeProcessState>());
        app().states().manage(std::make_shared<bedrock::BedrockTokenState>());
        root = t.dir.path();
        agent = root / "bin" / "claude";
        fs::create_directories(agent.parent_path());
        fs::copy_file(kFixtures / "claude_process" / "fake_claude.sh", agent);
        fs::permissions(agent, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
        records = root / "records";
        fs::create_directories(records);
        // npm answers a prefix, so every run puts its bin folder first on PATH.
        write_script(root / "tools" / "npm", "echo /opt/fake-npm-prefix");
        env.emplace_back("PATH", ((root / "tools").string() + ":/usr/bin:/bin").c_str());
        env.emplace_back("HOME", t.app->paths().home.c_str());
        env.emplace_back("NVM_BIN", nullptr);
        env.emplace_back("ANTHROPIC_API_KEY", nullptr);
        env.emplace_back("AWS_BEARER_TOKEN_BEDROCK", nullptr);
        env.emplace_back("FAKE_CLAUDE_DIR", records.c_str());
        for (const char* name : {"FAKE_CLAUDE_STDOUT", "FAKE_CLAUDE_STDERR", "FAKE_CLAUDE_LONG_LINE",
                                 "FAKE_CLAUDE_LONG_ERROR", "FAKE_CLAUDE_GRANDCHILD", "FAKE_CLAUDE_HANG",
                                 "FAKE_CLAUDE_EXIT", "FAKE_CLAUDE_CHATTER", "FAKE_CLAUDE_SNAPSHOT"})
            env.emplace_back(name, nullptr);
        set_setting(app(), "claudeBinaryPath", agent.string());
        set_setting(app(), "claudeMode", "byok");
        tool_id = uuid::new_v4();
        folder = make_workspace("blender", tool_id);
    }

    void TearDown() override {
        // No agent may outlive its test.
        (void)cp::cancel_claude_execution(app());
        // The run's tasks refer to the application; let them finish first.
        EXPECT_TRUE(eventually([] { return cp::live_run_tasks() == 0; }, 5000));
        while (!env.empty()) env.pop_back();  // restore in reverse order
    }

    App& app() { return *t.app; }
    RecordingSink& sink() { return *t.sink; }

    std::string make_workspace(const std::string& host, const std::string& id) {
        fs::path dir = app().paths().workspaces_root() / host / id;
        fs::create_directories(dir);
        return dir.string();
    }

    void scenario(const char* name, const std::string& value) { env.emplace_back(name, value.c_str()); }
    void replay(const fs::path& transcript) { scenario("FAKE_CLAUDE_STDOUT", transcript.string()); }
    fs::path write_transcript(const std::string& name, const std::string& content) {
        fs::path p = root / name;
        write_file(p, content);
        return p;
    }

    Reply call(const std::string& command, const json::Json& args) {
        return call_command(*dispatcher, app(), command, args);
    }
    json::Json run_args(const std::string& prompt) {
        return {{"workspaceId", tool_id}, {"projectPath", folder}, {"prompt", prompt}};
    }
    // Runs a command and waits for its run's end.
    void run_to_end(const std::string& command, const std::string& prompt, std::size_t ended_before = 0) {
        auto r = call(command, run_args(prompt));
        ASSERT_TRUE(r.ok()) << r.error();
        ASSERT_TRUE(sink().wait_for(cp::kEventSessionEnded, ended_before + 1, run_wait_ms));
    }
    // How long a run may take to end: a scripted stand-in ends at once; the
    // real agent (a Node program) takes as long as the machine's load makes it.
    int run_wait_ms = 10000;

    std::vector<std::string> runs() {
        std::istringstream in(read_file(records / "runs"));
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    fs::path run_dir(std::size_t index) { return records / ("run-" + runs().at(index)); }
    // The tool's stored agent session, as the only one.
    bool store_session(const std::string& session, std::int64_t last_used) {
        auto store = app().store();
        return store.ok() &&
               (*store)
                   ->update(
                       "claudeSessions",
                       [&](json::Json& v) {
                           v = {{tool_id, {{"sessionId", session}, {"projectPath", folder}, {"lastUsed", last_used}}}};
                           return Status{};
                       })
                   .ok();
    }
    // Whether the run has recorded itself and replayed its transcript; the
    // list of runs may exist before its first line is written.
    bool replayed(std::size_t index) { return runs().size() > index && fs::exists(run_dir(index) / "replayed"); }
    std::vector<std::string> argv(std::size_t index) { return split_nul(read_file(run_dir(index) / "argv")); }
    std::map<std::string, std::string> child_env(std::size_t index) {
        return parse_env_block(read_file(run_dir(index) / "env"), '\0');
    }

    std::vector<json::Json> stream() {
        std::vector<json::Json> out;
        for (const auto& e : sink().named(cp::kEventStream)) out.push_back(e.payload);
        return out;
    }
    std::vector<std::string> event_names() {
        std::vector<std::string> out;
        for (const auto& e : sink().events()) out.push_back(e.event);
        return out;
    }

    TestApp t;
    std::unique_ptr<Dispatcher> dispatcher = [] {
        auto d = std::make_unique<Dispatcher>(make_thread_runtime());
        cp::register_commands(*d);
        return d;
    }();
    fs::path root, agent, records;
    std::string tool_id, folder;
    std::list<ScopedEnv> env;
};

const std::vector<std::string> kTail = {"--output-format", "stream-json", "--verbose"};

std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// ---------------------------------------------------------------------------
// Runs

TEST_F(AgentTest, BuildRunSendsEventsInOrderAndSavesTheSession) {
    replay(kFixtures / "claude_stream" / "build_run.jsonl");
    run_to_end("execute_claude_code", "Make a cube grid");

    ASSERT_EQ(runs().size(), 1u);
    const auto args = argv(0);
    ASSERT_EQ(args.size(), 8u);
    EXPECT_EQ(
        std::vector<std::string>(args.begin(), args.begin() + 7),
        concat({{"-p", "Make a cube grid"}, kTail, {"--dangerously-skip-permissions", "--append-system-prompt"}}));
    EXPECT_EQ(args[7].rfind("WORKSPACE CONTEXT:\n- Working directory: " + folder + "\n- Main tool file: tool.py\n", 0),
              0u);
    EXPECT_NE(args[7].find("## Platform: Blender"), std::string::npos);

    auto e = child_env(0);
    EXPECT_EQ(e["NODE_ENV"], "production");
    EXPECT_EQ(e["PATH"], "/opt/fake-npm-prefix/bin:" + (root / "tools").string() + ":/usr/bin:/bin");
    EXPECT_EQ(e.count("CLAUDE_CODE_USE_BEDROCK"), 0u);
    EXPECT_EQ(e.count("AWS_BEARER_TOKEN_BEDROCK"), 0u);
    EXPECT_EQ(fs::path(read_file(run_dir(0) / "cwd").substr(0, folder.size())), fs::path(folder));
    EXPECT_EQ(read_file(run_dir(0) / "stdin"), "stdin-closed\n");

    auto names = event_names();
    ASSERT_GE(names.size(), 3u);
    EXPECT_EQ(names.front(), cp::kEventSessionStarted);
    EXPECT_EQ(names.back(), cp::kEventSessionEnded);
    EXPECT_EQ(sink().named(cp::kEventSessionStarted).at(0).payload,
              (json::Json{{"is_planning", false}, {"project_path", folder}, {"prompt", "Make a cube grid"}}));
    EXPECT_EQ(sink().named(cp::kEventSessionEnded).at(0).payload, (json::Json{{"exit_code", 0}, {"success", true}}));

    std::vector<std::string> types;
    for (const auto& m : stream()) types.push_back(m["type"]);
    EXPECT_EQ(types, (std::vector<std::string>{"session_info", "raw", "text", "tool_use", "tool_result", "tool_use",
                                               "tool_result", "tool_metadata", "result"}));
    EXPECT_EQ(stream()[0], (json::Json{{"type", "session_info"}, {"session_id", kSession}, {"project_id", tool_id}}));
    EXPECT_EQ(stream()[7]["name"], "Cube Grid");

    auto store = app().store();
    auto sessions = (*store)->get("claudeSessions");
    ASSERT_TRUE(sessions.has_value());
    EXPECT_EQ((*sessions)[tool_id]["sessionId"], kSession);
    EXPECT_EQ((*sessions)[tool_id]["projectPath"], folder);
}

TEST_F(AgentTest, ArgumentListsOfTheFiveCommands) {
    const std::string other = uuid::new_v4();
    struct Row {
        const char* what;
        const char* command;
        json::Json sessions;  // claudeSessions before the run
        std::vector<std::string> head;
        std::string prompt_arg;
        bool planning_prompt;
        bool is_planning;
    };
    const json::Json none = json::Json::object();
    const json::Json same = {{tool_id, {{"sessionId", ""}, {"projectPath", folder}, {"lastUsed", 20}}}};
    const json::Json resume = {{other, {{"sessionId", "zzz"}, {"projectPath", "/x"}, {"lastUsed", 30}}},
                               {tool_id, {{"sessionId", "abc"}, {"projectPath", folder}, {"lastUsed", 10}}}};
    const json::Json other_only = {{other, {{"sessionId", "zzz"}, {"projectPath", "/x"}, {"lastUsed", 30}}},
                                   {tool_id, {{"sessionId", ""}, {"projectPath", folder}, {"lastUsed", 10}}}};
    const std::string preamble = cp::mode_switch_preamble();
    const std::vector<Row> rows = {
        {"first request", "execute_claude_code", none, {"-p"}, "Do it", false, false},
        {"latest session is this tool's", "execute_claude_code", same, {"-c", "-p"}, "Do it", false, false},
        {"resume this tool's session", "execute_claude_code", resume, {"--resume", "abc", "-p"}, "Do it", false, false},
        {"other tool's session, none of ours", "execute_claude_code", other_only, {"-p"}, "Do it", false, false},
        {"plan", "execute_claude_planning", resume, {"--permission-mode", "plan", "-p"}, "Do it", true, true},
        {"continue", "continue_claude_code", resume, {"-c", "-p"}, "Do it", false, false},
        {"continue plan",
         "continue_claude_planning",
         resume,
         {"-c", "--permission-mode", "plan", "-p"},
         "Do it",
         true,
         false},
        {"mode switch", "continue_claude_with_mode_switch", resume, {"-c", "-p"}, preamble + "Do it", false, false},
    };
    std::size_t n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        auto store = app().store();
        ASSERT_TRUE((*store)
                        ->update("claudeSessions",
                                 [&](json::Json& v) {
                                     v = row.sessions;
                                     return Status{};
                                 })
                        .ok());
        run_to_end(row.command, "Do it", n);
        const auto args = argv(n);
        std::vector<std::string> expected = row.head;
        expected.push_back(row.prompt_arg);
        expected.insert(expected.end(), kTail.begin(), kTail.end());
        if (!row.planning_prompt) expected.push_back("--dangerously-skip-permissions");
        expected.push_back("--append-system-prompt");
        ASSERT_EQ(args.size(), expected.size() + 1);
        EXPECT_EQ(std::vector<std::string>(args.begin(), args.end() - 1), expected);
        const std::string& system_prompt = args.back();
        if (row.planning_prompt)
            EXPECT_EQ(system_prompt.rfind("PLATFORM CONTEXT: You are planning a tool for Blender (Python 3.11 with "
                                          "bpy API).\n\n# Corvanta planning mode",
                                          0),
                      0u);
        else
            EXPECT_EQ(system_prompt.rfind("WORKSPACE CONTEXT:\n", 0), 0u);
        auto e = child_env(n);
        EXPECT_EQ(e["NODE_ENV"], "production");
        EXPECT_EQ(e["PATH"], "/opt/fake-npm-prefix/bin:" + (root / "tools").string() + ":/usr/bin:/bin");
        EXPECT_EQ(e["HOME"], app().paths().home.string());
        for (const char* bedrock_var : {"CLAUDE_CODE_USE_BEDROCK", "AWS_REGION", "ANTHROPIC_MODEL",
                                        "ANTHROPIC_SMALL_FAST_MODEL", "AWS_BEARER_TOKEN_BEDROCK"})
            EXPECT_EQ(e.count(bedrock_var), 0u) << bedrock_var;
        EXPECT_EQ(fs::path(read_file(run_dir(n) / "cwd").substr(0, folder.size())), fs::path(folder));
        const auto started = sink().named(cp::kEventSessionStarted).at(n).payload;
        EXPECT_EQ(started["prompt"], row.prompt_arg);
        EXPECT_EQ(started["is_planning"], row.is_planning);
        ++n;
    }
    EXPECT_EQ(preamble.size(), 921u);
    EXPECT_EQ(preamble.substr(preamble.size() - 26), "User's execution request: ");
}

TEST_F(AgentTest, ManagedRunGetsTheBedrockTokenAndNeverLogsIt) {
    const std::string token = "bedrock-token-7f3a9c1e5b2d8f4a6c0e";
    httplib::Server server;
    std::string seen_auth;
    server.Post("/bedrock-token", [&](const httplib::Request& req, httplib::Response& res) {
        seen_auth = req.get_header_value("Authorization");
        res.set_content(R"({"token":")" + token +
                            R"(","region":"us-east-1","expiresInSeconds":600,"expiresAt":"2999-01-01T00:00:00+00:00"})",
                        "application/json");
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { server.listen_after_bind(); });
    scenario("API_BASE_URL", "http://127.0.0.1:" + std::to_string(port));
    set_setting(app(), "claudeMode", "managed");
    // The agent echoes the token on both streams; the log must not show it.
    const std::string api_key = "sk-ant-api03-Zq8xW2vN5mK7pL1r_T4yB6cD-9fG0hJ3";
    replay(write_transcript("leak.txt", "token is " + token + " key " + api_key + "\n"));
    scenario("FAKE_CLAUDE_STDERR", (root / "leak.txt").string());
    LogCapture logs;

    json::Json args = run_args("Build it");
    args["accessToken"] = "user-access-token-123456";
    auto r = call("execute_claude_code", args);
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_TRUE(sink().wait_for(cp::kEventSessionEnded));
    server.stop();
    serving.join();

    EXPECT_EQ(seen_auth, "Bearer user-access-token-123456");
    auto e = child_env(0);
    EXPECT_EQ(e["CLAUDE_CODE_USE_BEDROCK"], "1");
    EXPECT_EQ(e["AWS_REGION"], "us-east-1");
    EXPECT_FALSE(e["ANTHROPIC_MODEL"].empty());
    EXPECT_EQ(e["AWS_BEARER_TOKEN_BEDROCK"], token);
    auto names = event_names();
    EXPECT_EQ(names.at(0), "bedrock:token-generated");
    EXPECT_EQ(names.at(1), cp::kEventSessionStarted);
    for (const auto& line : logs.lines()) {
        EXPECT_EQ(line.find(token), std::string::npos) << line;
        EXPECT_EQ(line.find("sk-ant-api03-Zq8x"), std::string::npos) << line;
        EXPECT_EQ(line.find("user-access-token-123456"), std::string::npos) << line;
    }
    EXPECT_TRUE(logs.has_containing(logger::Level::Info, "[CLAUDE RAW OUTPUT] Non-JSON Message | Details: token is"));
    EXPECT_TRUE(logs.has_containing(logger::Level::Error, "Claude stderr: token is"));
}

TEST_F(AgentTest, NoSecretKindReachesTheLogThroughAnyOfTheRunsRecords) {
    // Inherited at the start of the process, before any run.
    scenario("AWS_BEARER_TOKEN_BEDROCK", "bedrock-inherited-5d1e0c7b42");
    scenario("ANTHROPIC_API_KEY", "inherited-api-key-8c2f90a1");
    TempDir logs_dir;
    logger::init(logs_dir.path());
    logger::register_secret("zeta-secret-4242");
    logger::register_secret("alpha-zeta-secret-4242");
    const std::vector<std::pair<std::string, std::vector<std::string>>> kinds = {
        {"key sk-ant-api03-Zq8xW2vN5mK7pL1r_T4y", {"Zq8xW2vN5mK7pL1r_T4y"}},
        {R"(Authorization: Bearer\tqrst1234uvwx5678)", {"qrst1234uvwx5678"}},
        {R"(Authorization: Bearer\nmnop1234ijkl5678)", {"mnop1234ijkl5678"}},
        {"id eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiJ1c2VyIn0.c2lnbmF0dXJl", {"eyJzdWIiOiJ1c2VyIn0", "c2lnbmF0dXJl"}},
        {"token bedrock-inherited-5d1e0c7b42", {"bedrock-inherited-5d1e0c7b42"}},
        {"key inherited-api-key-8c2f90a1", {"inherited-api-key-8c2f90a1"}},
        {"code alpha-zeta-secret-4242", {"alpha-", "zeta-secret"}},
        {R"(Authorization: Bearer\u0009esct1234abcd5678)", {"esct1234abcd5678"}},
        {R"(Authorization: Bearer\u0020escb1234abcd5678)", {"escb1234abcd5678"}},
    };
    // The scheme word ends a line, the token comes as a line of its own.
    const std::vector<std::pair<std::string, std::string>> split = {
        {"Authorization: Bearer\nsplt1234abcd5678\n", "splt1234abcd5678"},
        {"Authorization: Bearer \r\ncrlf1234abcd5678\r\n", "crlf1234abcd5678"},
    };
    // Each kind once inside a stream message (written with JSON's escapes, so
    // the agent's text holds a real tab or line feed) and once as a plain
    // line; the same lines on standard error.
    std::string transcript;
    for (const auto& [text, hidden] : kinds) {
        transcript += R"({"type":"assistant","message":{"content":[{"type":"text","text":")" + text + "\"}]}}\n";
        std::string plain = text;
        for (auto pos = plain.find("\\t"); pos != std::string::npos; pos = plain.find("\\t"))
            plain.replace(pos, 2, "\t");
        for (auto pos = plain.find("\\n"); pos != std::string::npos; pos = plain.find("\\n"))
            plain.replace(pos, 2, " ");
        transcript += "plain " + plain + "\n";
    }
    for (const auto& [lines, token] : split) transcript += lines;
    replay(write_transcript("secrets.jsonl", transcript));
    scenario("FAKE_CLAUDE_STDERR", (root / "secrets.jsonl").string());
    LogCapture logs;
    run_to_end("execute_claude_code", "Build it");
    logger::shutdown();

    const std::string file = read_file(logs_dir.path() / "corvanta.log");
    for (const char* record :
         {"[CLAUDE RAW JSON] Stream Message | Details: ", "[CLAUDE RAW OUTPUT] Non-JSON Message", "Claude stderr: "})
        EXPECT_NE(file.find(record), std::string::npos) << record << " missing:\n" << file;
    for (const auto& [text, hidden] : kinds) {
        for (const auto& part : hidden) {
            EXPECT_EQ(file.find(part), std::string::npos) << text << ":\n" << file;
            for (const auto& line : logs.lines()) EXPECT_EQ(line.find(part), std::string::npos) << line;
        }
    }
    for (const auto& [lines, token] : split) {
        EXPECT_EQ(file.find(token), std::string::npos) << lines << ":\n" << file;
        for (const auto& line : logs.lines()) EXPECT_EQ(line.find(token), std::string::npos) << line;
    }
}

namespace {

// The page's handling of a stream message, as the chat's run controller does
// it: every error line is logged as a record of its own.
void page_logs(const json::Json& message) {
    if (message.value("type", "") == "error" && !message.value("message", "").empty())
        logger::log_to_terminal(
            logger::LogMessage{"error", "CLAUDE ERROR", message["message"].get<std::string>(), std::nullopt});
}

long status_kib(const char* field) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
    return -1;
}

}  // namespace

// Every kind of secret the agent may print, on each of its streams and split
// over lines as a header printout splits it, against every path a line takes
// out of the core: the core's own record, the page's record of the line, the
// records sent to the pages as log://log and the stream event itself.
TEST_F(AgentTest, NoSecretLeavesTheCoreOnAnyPathOfTheAgentsLines) {
    scenario("AWS_BEARER_TOKEN_BEDROCK", "bedrock-inherited-5d1e0c7b42");
    scenario("ANTHROPIC_API_KEY", "inherited-api-key-8c2f90a1");
    TempDir logs_dir;
    logger::init(logs_dir.path());
    logger::register_secret("alpha-zeta-secret-4242");
    struct Kind {
        std::string name;
        std::string lines;  // as the agent writes them
        std::vector<std::string> hidden;
    };
    const std::vector<Kind> kinds = {
        {"API key", "key sk-ant-api03-Zq8xW2vN5mK7pL1r_T4y\n", {"Zq8xW2vN5mK7pL1r_T4y"}},
        {"bearer on one line", "Authorization: Bearer onel1234abcd5678\n", {"onel1234abcd5678"}},
        {"bearer, LF, token", "Authorization: Bearer\nsplt1234abcd5678\n", {"splt1234abcd5678"}},
        {"bearer, CR LF, token", "Authorization: Bearer\r\ncrlf1234abcd5678\r\n", {"crlf1234abcd5678"}},
        {"bearer, blank line, token", "authorization: bearer \n\n  blnk1234abcd5678 END\n", {"blnk1234abcd5678"}},
        {"JWT", "id eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiJ1c2VyIn0.c2lnbmF0dXJl\n", {"eyJzdWIiOiJ1c2VyIn0", "c2lnbmF0dXJl"}},
        {"inherited Bedrock token", "token bedrock-inherited-5d1e0c7b42\n", {"bedrock-inherited-5d1e0c7b42"}},
        {"inherited API key", "key inherited-api-key-8c2f90a1\n", {"inherited-api-key-8c2f90a1"}},
        {"registered secret", "code alpha-zeta-secret-4242\n", {"alpha-zeta", "zeta-secret"}},
        {"own link",
         "open corvanta://auth/callback?code=linkcode12345&state=st4t3v4lue\n",
         {"linkcode12345", "st4t3v4lue"}},
    };
    std::string transcript;
    for (const auto& k : kinds) transcript += "between kinds\n" + k.lines;
    replay(write_transcript("secret-lines.txt", transcript));
    scenario("FAKE_CLAUDE_STDERR", (root / "secret-lines.txt").string());
    LogCapture events;  // the records as the pages get them (log://log)
    run_to_end("execute_claude_code", "Build it");
    const auto messages = stream();
    for (const auto& m : messages) page_logs(m);
    logger::shutdown();

    std::vector<std::string> core_records, page_records;
    {
        std::istringstream file(read_file(logs_dir.path() / "corvanta.log"));
        for (std::string line; std::getline(file, line);)
            (line.find("[CLAUDE ERROR]") != std::string::npos ? page_records : core_records).push_back(line);
    }
    ASSERT_FALSE(page_records.empty());
    std::vector<std::string> log_events = events.lines();
    std::vector<std::string> stream_events;
    for (const auto& m : messages) stream_events.push_back(json::dump(m));
    // The texts travel unescaped in the file and the events, escaped in the
    // stream's JSON; a credential is looked for in both forms.
    const std::vector<std::pair<const char*, const std::vector<std::string>*>> paths = {
        {"core record", &core_records},
        {"page record", &page_records},
        {"log:// event", &log_events},
        {"stream event", &stream_events},
    };
    int leaks = 0;
    std::string table = "kind                          core record  page record  log:// event  stream event\n";
    for (const auto& k : kinds) {
        std::string row = k.name + std::string(30 - k.name.size(), ' ');
        for (const auto& [path, texts] : paths) {
            int found = 0;
            for (const auto& text : *texts)
                for (const auto& part : k.hidden)
                    if (text.find(part) != std::string::npos) ++found;
            leaks += found;
            row += std::to_string(found) + std::string(13 - std::to_string(found).size(), ' ');
        }
        table += row + "\n";
    }
    std::cout << table << "leaks: " << leaks << "\n";
    EXPECT_EQ(leaks, 0) << table;
    // The lines still arrive, each as it was but for what is hidden.
    EXPECT_NE(std::find(stream_events.begin(), stream_events.end(),
                        json::dump(json::Json{{"type", "error"}, {"message", "  [REDACTED] END"}})),
              stream_events.end());
    EXPECT_NE(std::find(stream_events.begin(), stream_events.end(),
                        json::dump(json::Json{{"type", "raw"}, {"content", "Authorization: Bearer"}})),
              stream_events.end());
}

// The agent writes 100 MB on its standard output without a line feed, then
// goes on with ordinary lines, and ends with 20 MB on its standard error
// without one: the application's memory stays bounded, the cut lines are said
// to be cut, the lines after them arrive, and the log keeps its limit.
TEST_F(AgentTest, AnEndlessLineIsCutAndTheRunGoesOn) {
    TempDir logs_dir;
    logger::init(logs_dir.path());
    scenario("FAKE_CLAUDE_LONG_LINE", std::to_string(100u * 1024 * 1024));
    scenario("FAKE_CLAUDE_LONG_ERROR", std::to_string(20u * 1024 * 1024));
    replay(write_transcript("after.txt",
                            "\nafter the long line\n"
                            R"({"type":"result","subtype":"success","result":"all done"})"
                            "\n"));
    // The peak is measured from here (VmHWM starts again from what is resident).
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    const long before_kib = status_kib("VmHWM:");
    run_wait_ms = 120000;  // 120 MB through the shell's pipes, on whatever load
    run_to_end("execute_claude_code", "x");
    const long peak_kib = status_kib("VmHWM:");
    logger::shutdown();
    std::cout << "resident before the run " << before_kib / 1024 << " MiB, peak during it " << peak_kib / 1024
              << " MiB\n";
    EXPECT_LT(peak_kib, 200 * 1024) << "peak resident memory " << peak_kib / 1024 << " MiB";

    const auto m = stream();
    std::size_t largest = 0;
    for (const auto& e : sink().events()) largest = std::max(largest, json::dump(e.payload).size());
    EXPECT_LT(largest, 1000u) << "no event carries the long lines";
    const json::Json cut_out{{"type", "error"}, {"message", cp::line_cut_message(false)}};
    const json::Json cut_err{{"type", "error"}, {"message", cp::line_cut_message(true)}};
    const json::Json after{{"type", "raw"}, {"content", "after the long line"}};
    const json::Json result{{"type", "result"}, {"content", "all done"}, {"is_error", false}};
    auto at = [&](const json::Json& v) { return std::find(m.begin(), m.end(), v) - m.begin(); };
    ASSERT_LT(static_cast<std::size_t>(at(cut_out)), m.size()) << json::dump(json::Json(m));
    EXPECT_LT(at(cut_out), at(after));
    EXPECT_LT(at(after), at(result));
    EXPECT_LT(static_cast<std::size_t>(at(cut_err)), m.size()) << json::dump(json::Json(m));
    EXPECT_EQ(sink().named(cp::kEventSessionEnded).at(0).payload, (json::Json{{"exit_code", 0}, {"success", true}}));

    const std::string file = read_file(logs_dir.path() / "corvanta.log");
    EXPECT_LE(file.size(), logger::kMaxLogBytes);
}

TEST_F(AgentTest, PlanningRunCarriesItsLastResult) {
    const std::string transcript = R"({"type":"result","subtype":"success","is_error":false,"result":"first"})"
                                   "\n"
                                   R"({"type":"result","subtype":"success","is_error":false,"result":"second plan"})"
                                   "\n";
    replay(write_transcript("plan.jsonl", transcript));
    run_to_end("execute_claude_planning", "Plan a door tool");
    EXPECT_EQ(sink().named(cp::kEventSessionEnded).at(0).payload,
              (json::Json{{"exit_code", 0}, {"result", "second plan"}, {"success", true}}));

    run_to_end("continue_claude_planning", "Refine it", 1);
    EXPECT_EQ(sink().named(cp::kEventSessionEnded).at(1).payload, (json::Json{{"exit_code", 0}, {"success", true}}));

    // A planning run whose last result is empty carries none.
    replay(write_transcript("plan2.jsonl", R"({"type":"result","result":"x"})"
                                           "\n"
                                           R"({"type":"result","result":""})"
                                           "\n"));
    run_to_end("execute_claude_planning", "Again", 2);
    EXPECT_EQ(sink().named(cp::kEventSessionEnded).at(2).payload, (json::Json{{"exit_code", 0}, {"success", true}}));
}

TEST_F(AgentTest, ExitCodeDecidesSuccess) {
    scenario("FAKE_CLAUDE_EXIT", "3");
    run_to_end("execute_claude_code", "x");
    EXPECT_EQ(sink().named(cp::kEventSessionEnded).at(0).payload, (json::Json{{"exit_code", 3}, {"success", false}}));
}

TEST_F(AgentTest, CancelEndsAgentAndGrandchildBeforeAnswering) {
    replay(write_transcript("hello.txt", "working\n"));
    scenario("FAKE_CLAUDE_GRANDCHILD", "1");
    scenario("FAKE_CLAUDE_HANG", "1");
    ASSERT_TRUE(call("execute_claude_code", run_args("Hang")).ok());
    ASSERT_TRUE(eventually([&] { return replayed(0); }));
    const pid_t leader = std::stoi(runs().at(0));
    const pid_t grandchild = std::stoi(read_file(run_dir(0) / "grandchild"));
    ASSERT_TRUE(sink().wait_for(cp::kEventStream));

    auto r = call("cancel_claude_execution", json::Json::object());
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, "null");
    // The end was reported before the cancel answered.
    ASSERT_EQ(sink().named(cp::kEventSessionEnded).size(), 1u);
    EXPECT_EQ(sink().named(cp::kEventSessionEnded).at(0).payload,
              (json::Json{{"exit_code", nullptr}, {"success", false}}));
    EXPECT_TRUE(eventually([&] { return process_gone(leader) && process_gone(grandchild); }));
    EXPECT_EQ(event_names().back(), cp::kEventSessionEnded);

    // Nothing left to cancel.
    LogCapture logs;
    EXPECT_EQ(*call("cancel_claude_execution", json::Json::object()), "null");
    EXPECT_TRUE(logs.has(logger::Level::Warn, "No active Claude process to cancel"));
}

TEST_F(AgentTest, NewRunEndsTheRunningOneFirst) {
    scenario("FAKE_CLAUDE_HANG", "1");
    scenario("FAKE_CLAUDE_GRANDCHILD", "1");
    ASSERT_TRUE(call("execute_claude_code", run_args("first")).ok());
    ASSERT_TRUE(eventually([&] { return replayed(0); }));
    const pid_t first = std::stoi(runs().at(0));
    const pid_t grandchild = std::stoi(read_file(run_dir(0) / "grandchild"));

    env.emplace_back("FAKE_CLAUDE_HANG", nullptr);
    env.emplace_back("FAKE_CLAUDE_GRANDCHILD", nullptr);
    run_to_end("continue_claude_code", "second", 1);
    EXPECT_EQ(event_names(), (std::vector<std::string>{cp::kEventSessionStarted, cp::kEventSessionEnded,
                                                       cp::kEventSessionStarted, cp::kEventSessionEnded}));
    EXPECT_EQ(sink().named(cp::kEventSessionEnded).at(0).payload,
              (json::Json{{"exit_code", nullptr}, {"success", false}}));
    EXPECT_EQ(sink().named(cp::kEventSessionStarted).at(1).payload["prompt"], "second");
    EXPECT_TRUE(eventually([&] { return process_gone(first) && process_gone(grandchild); }));
}

// What the agent leaves running in its group ends with it, so no process of
// a run is left and both readers reach their end (TearDown checks that every
// run task has finished).
TEST_F(AgentTest, LeftoversInTheAgentsGroupEndWithItsNormalExit) {
    replay(write_transcript("out.txt", "done\n"));
    scenario("FAKE_CLAUDE_GRANDCHILD", "1");
    constexpr std::size_t kRuns = 10;
    for (std::size_t i = 0; i < kRuns; ++i) {
        SCOPED_TRACE(i);
        run_to_end(i == 0 ? "execute_claude_code" : "continue_claude_code", "x", i);
        const pid_t grandchild = std::stoi(read_file(run_dir(i) / "grandchild"));
        EXPECT_TRUE(eventually([&] { return process_gone(grandchild); }, 3000));
        EXPECT_EQ(sink().named(cp::kEventSessionEnded).at(i).payload,
                  (json::Json{{"exit_code", 0}, {"success", true}}));
    }
    EXPECT_TRUE(eventually([] { return cp::live_run_tasks() == 0; }, 3000));
    for (const auto& pid : runs()) EXPECT_TRUE(process_gone(std::stoi(pid)));
    EXPECT_EQ(stream(), std::vector<json::Json>(kRuns, {{"type", "raw"}, {"content", "done"}}));
}

// A process that left the agent's group keeps the pipes open and keeps
// writing: everything written before the exit still arrives, and the end
// comes within the readers' grace, after a normal exit and after a cancel.
TEST_F(AgentTest, OutputFromOutsideTheGroupIsCutOffAfterTheGrace) {
    std::string transcript;
    for (int i = 0; i < 5000; ++i) transcript += "before exit " + std::to_string(i) + "\n";
    replay(write_transcript("many.txt", transcript));
    scenario("FAKE_CLAUDE_CHATTER", "1");
    for (const bool cancel : {false, true}) {
        SCOPED_TRACE(cancel ? "cancel" : "normal exit");
        const std::size_t before = sink().named(cp::kEventSessionEnded).size();
        if (cancel) scenario("FAKE_CLAUDE_HANG", "1");
        const auto t0 = std::chrono::steady_clock::now();
        ASSERT_TRUE(call("execute_claude_code", run_args("chatter")).ok());
        ASSERT_TRUE(
            eventually([&] { return runs().size() == before + 1 && fs::exists(run_dir(before) / "replayed"); }));
        const pid_t chatter = std::stoi(read_file(run_dir(before) / "chatter"));
        if (cancel) {
            auto answer =
                std::async(std::launch::async, [&] { return call("cancel_claude_execution", json::Json::object()); });
            const bool answered =
                answer.wait_for(cp::kReaderGrace + std::chrono::seconds(5)) == std::future_status::ready;
            ::kill(chatter, SIGKILL);  // lets a waiter that is still waiting go on
            ASSERT_TRUE(answered) << "cancel still waiting for the end of the run";
            ASSERT_TRUE(answer.get().ok());
        } else {
            const bool ended = sink().wait_for(cp::kEventSessionEnded, before + 1,
                                               static_cast<int>((cp::kReaderGrace + std::chrono::seconds(5)).count()));
            ::kill(chatter, SIGKILL);
            ASSERT_TRUE(ended);
            EXPECT_LT(std::chrono::steady_clock::now() - t0, cp::kReaderGrace + std::chrono::seconds(5));
            // Every line written before the exit arrived, in order.
            std::vector<std::string> got;
            for (const auto& m : stream())
                if (m["type"] == "raw" && m["content"] != "chatter") got.push_back(m["content"]);
            ASSERT_EQ(got.size(), 5000u);
            for (int i = 0; i < 5000; ++i) ASSERT_EQ(got[i], "before exit " + std::to_string(i));
        }
        EXPECT_EQ(sink().named(cp::kEventSessionEnded).size(), before + 1);
        EXPECT_EQ(event_names().back(), cp::kEventSessionEnded);
    }
}

TEST_F(AgentTest, RefusedRunLeavesTheRunningAgentAndTheSessionsAlone) {
    httplib::Server server;
    server.Post("/bedrock-token", [](const httplib::Request&, httplib::Response& res) {
        res.status = 401;
        res.set_content(R"({"error":"UNAUTHORIZED"})", "application/json");
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { server.listen_after_bind(); });
    // A stop() before the server runs would be lost and the join would hang.
    ASSERT_TRUE(eventually([&] { return server.is_running(); }));
    scenario("API_BASE_URL", "http://127.0.0.1:" + std::to_string(port));

    scenario("FAKE_CLAUDE_HANG", "1");
    ASSERT_TRUE(call("execute_claude_code", run_args("first")).ok());
    ASSERT_TRUE(sink().wait_for(cp::kEventSessionStarted));
    // The fake records its start itself, a moment after the start event.
    ASSERT_TRUE(eventually([&] { return runs().size() == 1u; }));
    auto store = app().store();
    ASSERT_TRUE(store_session("abc", 5));

    set_setting(app(), "claudeMode", "managed");
    json::Json args = run_args("second");
    args["accessToken"] = "expired-access-token-0000";
    auto r = call("continue_claude_code", args);
    server.stop();
    serving.join();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Failed to generate Bedrock token: TOKEN_EXPIRED");
    EXPECT_EQ((*(*store)->get("claudeSessions"))[tool_id]["lastUsed"], 5);  // not stamped
    EXPECT_EQ(runs().size(), 1u);
    EXPECT_TRUE(sink().named(cp::kEventSessionEnded).empty());  // the first run goes on

    // A program that cannot be found rejects with the search's own text.
    set_setting(app(), "claudeMode", "byok");
    fs::remove(agent);
    claude_binary::SearchRoots nowhere;
    nowhere.path_env = (root / "tools").string();
    claude_binary::set_roots_override_for_tests(nowhere);
    r = call("continue_claude_code", run_args("third"));
    claude_binary::set_roots_override_for_tests(std::nullopt);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), claude_binary::not_found_text());
    EXPECT_TRUE(sink().named(cp::kEventSessionEnded).empty());
}

// The continued run's stamp of its session is saved while its agent starts:
// when the save fails, the run is refused with the stamp's text, nothing of
// it is announced and its agent is ended; an agent that was running before
// goes on.
TEST_F(AgentTest, StampThatCannotBeSavedRefusesTheContinuedRun) {
    ASSERT_TRUE(store_session("abc", 5));
    // A folder where the store's file is: its replacement cannot be renamed there.
    const fs::path file = app().paths().store_file();
    fs::remove(file);
    fs::create_directories(file / "in-the-way");

    for (const bool running : {false, true}) {
        SCOPED_TRACE(running ? "an agent running" : "no agent running");
        const std::size_t started = sink().named(cp::kEventSessionStarted).size();
        if (running) {
            scenario("FAKE_CLAUDE_HANG", "1");
            // Started while the store could still be saved.
            fs::remove_all(file);
            ASSERT_TRUE(call("execute_claude_code", run_args("first")).ok());
            ASSERT_TRUE(eventually([&] { return runs().size() == 1u; }));
            fs::create_directories(file / "in-the-way");
        }
        const std::size_t runs_before = runs().size();
        auto r = call("continue_claude_code", run_args("go on"));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().rfind("Failed to update session timestamp: Failed to save store: ", 0), 0u) << r.error();
        EXPECT_EQ(sink().named(cp::kEventSessionStarted).size(), started + (running ? 1 : 0));
        EXPECT_TRUE(sink().named(cp::kEventSessionEnded).empty()) << "a running agent goes on";
        // An agent started for the refused run would have recorded itself by now.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const auto recorded = runs();
        for (std::size_t i = runs_before; i < recorded.size(); ++i)
            EXPECT_TRUE(process_gone(std::stoi(recorded[i]))) << "the refused run's agent ended";
        if (running) {
            EXPECT_FALSE(process_gone(std::stoi(recorded.at(0)))) << "the running agent goes on";
            EXPECT_TRUE(app().state<cp::ClaudeProcessState>()->current_process->process);
        } else {
            EXPECT_FALSE(app().state<cp::ClaudeProcessState>()->current_process->process);
            for (pid_t pid : process::descendants_of(::getpid()))
                EXPECT_FALSE(process::is_alive(pid)) << "nothing of the refused run is left: " << pid;
        }
    }
    fs::remove_all(file);
}

class FailingStartSink : public EventSink {
public:
    Status emit(std::string_view event, const json::Json&) override {
        if (event == cp::kEventSessionStarted) return err("no window");
        return {};
    }
    Status emit_to(std::string_view, std::string_view, const json::Json&) override { return {}; }
};

TEST_F(AgentTest, RunThatCannotBeAnnouncedIsEnded) {
    scenario("FAKE_CLAUDE_HANG", "1");
    app().set_events(std::make_shared<FailingStartSink>());
    auto r = call("execute_claude_code", run_args("x"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Failed to emit event: no window");
    EXPECT_FALSE(app().state<cp::ClaudeProcessState>()->current_process->process);
    // A surviving agent would have recorded itself by now and kept running.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    if (fs::exists(records / "runs")) {
        for (const auto& pid : runs()) EXPECT_TRUE(process_gone(std::stoi(pid)));
    }
}

TEST_F(AgentTest, LongLinesCrlfEmptyAndUnterminatedLinesArriveWhole) {
    const std::string big(200 * 1024, 'x');
    const std::string transcript =
        R"({"type":"assistant","message":{"content":[{"type":"text","text":")" + big + "\"}]}}\n" +
        R"({"type":"assistant","message":{"content":[{"type":"text","text":"crlf"}]}})" + "\r\n" + "\n" +
        "plain text line\r\n" + R"(note {"tool_metadata": {"name": "N", "description": "D"}})" + "\n" +
        "last line without newline";
    replay(write_transcript("edges.txt", transcript));
    run_to_end("execute_claude_code", "x");
    const auto m = stream();
    ASSERT_EQ(m.size(), 6u);
    EXPECT_EQ(m[0]["content"], big);
    EXPECT_EQ(m[1], (json::Json{{"type", "text"}, {"content", "crlf"}}));
    EXPECT_EQ(m[2], (json::Json{{"type", "raw"}, {"content", ""}}));
    EXPECT_EQ(m[3], (json::Json{{"type", "raw"}, {"content", "plain text line"}}));
    EXPECT_EQ(m[4],
              (json::Json{{"type", "tool_metadata"}, {"name", "N"}, {"description", "D"}, {"conclusion", nullptr}}));
    EXPECT_EQ(m[5], (json::Json{{"type", "raw"}, {"content", "last line without newline"}}));
}

TEST_F(AgentTest, TopLevelMetadataGivesTwoMessagesAndOnlyTheFirstSessionIdCounts) {
    replay(write_transcript("two.jsonl", R"({"session_id":"s-1","tool_metadata":{"name":"A","description":"B"}})"
                                         "\n"
                                         R"({"session_id":"s-2","type":"system"})"
                                         "\n"));
    run_to_end("execute_claude_code", "x");
    const auto m = stream();
    ASSERT_EQ(m.size(), 4u);
    EXPECT_EQ(m[0]["type"], "session_info");
    EXPECT_EQ(m[0]["session_id"], "s-1");
    EXPECT_EQ(m[1]["type"], "tool_metadata");
    EXPECT_EQ(m[2]["type"], "raw");
    EXPECT_EQ(m[3]["type"], "raw");
    auto sessions = (*app().store())->get("claudeSessions");
    EXPECT_EQ((*sessions)[tool_id]["sessionId"], "s-1");
}

TEST_F(AgentTest, ALinePassedOnAsRawGoesAsItCame) {
    // Keys out of order, blanks between tokens and an escape: not written anew.
    const std::string line = R"({"type": "system", "subtype": "api_retry", "attempt": 1, "error": "caf\u00e9"})";
    replay(write_transcript("raw.jsonl", line + "\n"));
    run_to_end("execute_claude_code", "x");
    const auto m = stream();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0], (json::Json{{"type", "raw"}, {"content", line}}));
}

TEST_F(AgentTest, InvalidUtf8StopsTheMessagesButTheRestIsDrained) {
    // After the bad line comes far more than a pipe holds: a reader that
    // stopped reading would leave the agent blocked and the run hanging.
    std::string transcript = "before\n\xff\xfe broken\n";
    for (int i = 0; i < 20000; ++i) transcript += "after the broken line " + std::to_string(i) + "\n";
    replay(write_transcript("bad.txt", transcript));
    scenario("FAKE_CLAUDE_STDERR", write_transcript("err.txt", "warn one\nwarn two\n").string());
    run_to_end("execute_claude_code", "x");
    std::vector<json::Json> raw, errors;
    for (const auto& m : stream()) (m["type"] == "raw" ? raw : errors).push_back(m);
    ASSERT_EQ(raw.size(), 1u);
    EXPECT_EQ(raw[0]["content"], "before");
    EXPECT_EQ(errors, (std::vector<json::Json>{{{"type", "error"}, {"message", "warn one"}},
                                               {{"type", "error"}, {"message", "warn two"}}}));
    EXPECT_EQ(sink().named(cp::kEventSessionEnded).at(0).payload, (json::Json{{"exit_code", 0}, {"success", true}}));
}

TEST_F(AgentTest, FloodOfLinesArrivesCompleteAndInOrder) {
    constexpr int kLines = 100000;
    std::string transcript;
    transcript.reserve(kLines * 12);
    for (int i = 0; i < kLines; ++i) transcript += "l" + std::to_string(i) + "\n";
    replay(write_transcript("flood.txt", transcript));
    auto r = call("execute_claude_code", run_args("x"));
    ASSERT_TRUE(r.ok()) << r.error();
    // Polled: the sink's wait_for rescans every event on each notification.
    ASSERT_TRUE(eventually([&] { return !sink().named(cp::kEventSessionEnded).empty(); }, 60000));
    const auto events = sink().events();
    ASSERT_EQ(events.size(), static_cast<std::size_t>(kLines + 2));
    for (int i = 0; i < kLines; ++i) ASSERT_EQ(events[i + 1].payload["content"], "l" + std::to_string(i)) << i;
    EXPECT_EQ(events.back().event, cp::kEventSessionEnded);
}

// A tool result far larger than the readers hold for one line, followed by
// the run's final result: the first is cut and said to be, the final result
// arrives whole, and the end waits for them.
TEST_F(AgentTest, HugeToolResultIsCutAndTheFinalResultArrivesWhole) {
    const std::size_t kSize = 150u * 1024 * 1024;
    {
        std::ofstream out(root / "huge.jsonl", std::ios::binary);
        out << R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"toolu_big","content":")";
        const std::string block(1 << 20, 'z');
        for (std::size_t n = 0; n < kSize; n += block.size()) out << block;
        out << "\"}]}}\n"
            << R"({"type":"result","subtype":"success","result":"all done"})"
            << "\n";
    }
    replay(root / "huge.jsonl");
    ASSERT_TRUE(call("execute_claude_code", run_args("x")).ok());
    ASSERT_TRUE(sink().wait_for(cp::kEventSessionEnded, 1, 300000));
    const auto m = stream();
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0], (json::Json{{"type", "error"}, {"message", cp::line_cut_message(false)}}));
    EXPECT_EQ(m[1], (json::Json{{"type", "result"}, {"content", "all done"}, {"is_error", false}}));
    EXPECT_EQ(event_names().back(), cp::kEventSessionEnded);
    fs::remove(root / "huge.jsonl");
}

// Starts that race with the natural end of the run before: each run's end
// reaches the pages before the next run's start.
TEST_F(AgentTest, EveryEndPrecedesTheNextStartOverBackToBackRuns) {
    process::Spec quick;
    quick.program = "/bin/sh";
    quick.args = {"-c", "echo line"};
    quick.new_process_group = true;
    quick.pipe_stdin = true;
    // A slow log widens the moment between a run's exit and its end event.
    struct SlowExitRecord {
        SlowExitRecord() {
            logger::set_forwarder([](logger::Level, std::string_view, std::string_view message) {
                if (message.rfind("Claude process exited", 0) == 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(3));
            });
        }
        ~SlowExitRecord() { logger::set_forwarder(nullptr); }
    } slow;
    constexpr int kRuns = 200;
    for (int i = 0; i < kRuns; ++i) {
        ASSERT_TRUE(cp::spawn_claude_process(app(), quick, tool_id, "p" + std::to_string(i), folder, false).ok());
        // Vary the gap so that starts land before, during and after the exits.
        std::this_thread::sleep_for(std::chrono::microseconds((i * 37) % 3000));
    }
    ASSERT_TRUE(sink().wait_for(cp::kEventSessionEnded, kRuns, 60000));
    std::vector<std::string> lifecycle;
    std::vector<std::string> prompts;
    for (const auto& e : sink().events()) {
        if (e.event == cp::kEventStream) continue;
        lifecycle.push_back(e.event);
        if (e.event == cp::kEventSessionStarted) prompts.push_back(e.payload["prompt"]);
    }
    ASSERT_EQ(lifecycle.size(), 2u * kRuns);
    for (int i = 0; i < kRuns; ++i) {
        ASSERT_EQ(lifecycle[2 * i], cp::kEventSessionStarted) << i;
        ASSERT_EQ(lifecycle[2 * i + 1], cp::kEventSessionEnded) << i;
        ASSERT_EQ(prompts[i], "p" + std::to_string(i));
    }
}

TEST_F(AgentTest, RefusalUnderRootSaysHowToStartTheApplication) {
    const std::string refusal =
        "--dangerously-skip-permissions cannot be used with root/sudo privileges for security reasons";
    scenario("FAKE_CLAUDE_STDERR", write_transcript("refusal.txt", refusal + "\n").string());
    scenario("FAKE_CLAUDE_EXIT", "1");
    run_to_end("execute_claude_code", "x");
    const std::string expected = ::geteuid() == 0 ? cp::kRootRefusalMessage : refusal;
    EXPECT_EQ(stream(), (std::vector<json::Json>{{{"type", "error"}, {"message", expected}}}));
    EXPECT_EQ(sink().named(cp::kEventSessionEnded).at(0).payload, (json::Json{{"exit_code", 1}, {"success", false}}));
}

// A program whose --help offers the snapshot option gets it on every run,
// right before the system prompt; its --help is read once.
TEST_F(AgentTest, SnapshotOptionPassedWhenTheProgramKnowsIt) {
    const fs::path knowing = root / "bin2" / "claude";
    fs::create_directories(knowing.parent_path());
    fs::copy_file(agent, knowing);
    set_setting(app(), "claudeBinaryPath", knowing.string());
    scenario("FAKE_CLAUDE_SNAPSHOT", "1");
    run_to_end("execute_claude_planning", "Plan it");
    run_to_end("continue_claude_with_mode_switch", "Execute the plan", 1);
    run_to_end("continue_claude_code", "More", 2);
    for (std::size_t i = 0; i < 3; ++i) {
        const auto args = argv(i);
        ASSERT_GE(args.size(), 4u);
        EXPECT_EQ(std::vector<std::string>(args.end() - 4, args.end() - 1),
                  (std::vector<std::string>{"--system-prompt-snapshot", "off", "--append-system-prompt"}));
    }
    EXPECT_EQ(argv(1).back().rfind("WORKSPACE CONTEXT:\n", 0), 0u);
    EXPECT_EQ(read_file(records / "help-calls"), knowing.string() + "\n");

    // The program of the other tests does not know it: never passed.
    set_setting(app(), "claudeBinaryPath", agent.string());
    env.emplace_back("FAKE_CLAUDE_SNAPSHOT", nullptr);
    run_to_end("continue_claude_code", "Again", 3);
    const auto args = argv(3);
    EXPECT_EQ(std::find(args.begin(), args.end(), "--system-prompt-snapshot"), args.end());
    EXPECT_EQ(read_file(records / "help-calls"), knowing.string() + "\n" + agent.string() + "\n");
}

TEST_F(AgentTest, QuitEndsTheRunningAgentsGroup) {
    scenario("FAKE_CLAUDE_HANG", "1");
    scenario("FAKE_CLAUDE_GRANDCHILD", "1");
    ASSERT_TRUE(call("execute_claude_code", run_args("long")).ok());
    ASSERT_TRUE(eventually([&] { return replayed(0); }));
    const pid_t leader = std::stoi(runs().at(0));
    const pid_t grandchild = std::stoi(read_file(run_dir(0) / "grandchild"));
    LogCapture logs;
    cp::end_running_agent_for_quit(app());
    EXPECT_TRUE(eventually([&] { return process_gone(leader) && process_gone(grandchild); }, 3000));
    EXPECT_TRUE(logs.has_containing(
        logger::Level::Info, "Quitting: ending the running Claude process group (pid " + std::to_string(leader) + ")"));
    EXPECT_TRUE(logs.has(logger::Level::Info, "Claude process ended before quitting"));
    EXPECT_EQ(sink().named(cp::kEventSessionEnded).size(), 1u);
    // Nothing running: nothing to do, nothing logged.
    LogCapture quiet;
    cp::end_running_agent_for_quit(app());
    EXPECT_TRUE(quiet.lines().empty());
}

TEST_F(AgentTest, PromptThatLooksLikeAnOptionReachesTheAgentAsText) {
    run_to_end("execute_claude_code", "--help me build a stair tool");
    EXPECT_EQ(argv(0).at(1), " --help me build a stair tool");
    EXPECT_EQ(sink().named(cp::kEventSessionStarted).at(0).payload["prompt"], "--help me build a stair tool");
}

TEST_F(AgentTest, RunsOutsideTheToolsOwnFolderAreRefused) {
    const std::string other = uuid::new_v4();
    const std::string other_folder = make_workspace("rhino", other);
    fs::create_directories(root / "elsewhere");
    struct Row {
        std::string id, path, error;
    };
    const std::vector<Row> rows = {
        {"../../etc", folder, "Invalid workspace id: ../../etc"},
        {tool_id.substr(0, 35) + "g", folder, "Invalid workspace id: " + tool_id.substr(0, 35) + "g"},
        {tool_id, other_folder,
         "Invalid project path: " + other_folder + " is not the workspace folder of tool " + tool_id},
        {tool_id, (root / "elsewhere").string(),
         "Invalid project path: " + (root / "elsewhere").string() + " is not the workspace folder of tool " + tool_id},
        {tool_id, folder + "/../../blender/" + tool_id + "/..",
         "Invalid project path: " + folder + "/../../blender/" + tool_id + "/.. is not the workspace folder of tool " +
             tool_id},
    };
    for (const auto& row : rows) {
        auto r = call("execute_claude_code", {{"workspaceId", row.id}, {"projectPath", row.path}, {"prompt", "p"}});
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), row.error);
    }
    EXPECT_TRUE(sink().events().empty());
    EXPECT_FALSE(fs::exists(records / "runs"));
    // The tool's own folder, written another way, is accepted.
    run_to_end("execute_claude_code", "p");
    auto r = call("continue_claude_code", {{"workspaceId", tool_id}, {"projectPath", folder + "/"}, {"prompt", "p"}});
    EXPECT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(sink().wait_for(cp::kEventSessionEnded, 2));
}

TEST_F(AgentTest, ProgramThatCannotStartSendsNothing) {
    process::Spec spec =
        cp::create_claude_command((root / "missing" / "claude").string(), {"-p", "x"}, folder, app(), std::nullopt);
    Status s = cp::spawn_claude_process(app(), spec, tool_id, "x", folder, false);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().rfind("Failed to start Claude Code: ", 0), 0u);
    EXPECT_NE(s.error().find("No such file"), std::string::npos) << s.error();
    EXPECT_TRUE(sink().events().empty());
    EXPECT_FALSE(app().state<cp::ClaudeProcessState>()->current_process->process);
}

TEST_F(AgentTest, EveryArgumentIsReadBeforeTheBody) {
    auto r = call("execute_claude_code", {{"workspaceId", tool_id}, {"projectPath", folder}});
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("prompt"), std::string::npos);
    r = call("execute_claude_planning", {{"workspaceId", tool_id}, {"projectPath", folder}, {"prompt", 3}});
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(sink().events().empty());
}

// ---------------------------------------------------------------------------
// The real agent package, installed once into a cache folder by
// tests/support/install_claude_code.sh.

// The real agent program, when tests/support/install_claude_code.sh could
// install it; none otherwise.
std::optional<fs::path> real_agent() {
    const char* prefix_env = std::getenv("CORVANTA_CLAUDE_CODE_PREFIX");
    const fs::path real = fs::path(prefix_env ? prefix_env : "/var/cache/corvanta-test/claude-code") / "bin" / "claude";
    process::Spec spec;
    spec.program = real.string();
    spec.args = {"--version"};
    // Node starts slowly on a loaded machine: only a program that hangs is cut off.
    auto probe = process::run(spec, std::chrono::seconds(120));
    if (!probe.ok() || !probe->success()) return std::nullopt;
    return real;
}

#define REQUIRE_REAL_AGENT(var)                                                                 \
    const auto var = real_agent();                                                              \
    if (!var)                                                                                   \
    GTEST_SKIP() << "the agent package is not installed (tests/support/install_claude_code.sh " \
                    "could not install it; the package registry may be unreachable)"

class RealAgentTest : public AgentTest {
protected:
    // Bounded by the test's own limit rather than by a guess at the load.
    RealAgentTest() { run_wait_ms = 280000; }

    // With CORVANTA_RECORD_CHAT_RUNS naming a folder (scripts/record-chat-runs.sh),
    // the last run's events, its start to its end, are written there as
    // <name>.jsonl for the chat's tests to fold; the test's temporary folder
    // reads as a fixed one.
    void record(const std::string& name) {
        const char* dir = std::getenv("CORVANTA_RECORD_CHAT_RUNS");
        if (!dir || !*dir) return;
        const auto events = sink().events();
        std::size_t start = 0;
        for (std::size_t i = 0; i < events.size(); ++i)
            if (events[i].event == cp::kEventSessionStarted) start = i;
        std::string out;
        for (std::size_t i = start; i < events.size(); ++i)
            out += json::dump(json::Json{{"event", events[i].event}, {"payload", events[i].payload}}) + "\n";
        const std::string from = root.string(), to = "/tmp/corvanta-recorded";
        for (std::size_t at = out.find(from); at != std::string::npos; at = out.find(from, at + to.size()))
            out.replace(at, from.size(), to);
        write_file(fs::path(dir) / (name + ".jsonl"), out);
    }

    // The messages of the run started n-th (0 first).
    std::vector<json::Json> run_stream(int n) {
        std::vector<json::Json> out;
        int starts = -1;
        for (const auto& e : sink().events()) {
            if (e.event == cp::kEventSessionStarted) ++starts;
            if (starts == n && e.event == cp::kEventStream) out.push_back(e.payload);
        }
        return out;
    }

    void use(const fs::path& program) {
        set_setting(app(), "claudeBinaryPath", program.string());
        scenario("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1");
        env.emplace_back("ANTHROPIC_BASE_URL", nullptr);
        if (!kLoopbackOnly) {
            // No private network: everything but loopback goes to a closed port.
            scenario("HTTPS_PROXY", "http://127.0.0.1:9");
            scenario("HTTP_PROXY", "http://127.0.0.1:9");
            scenario("NO_PROXY", "127.0.0.1,localhost");
        }
    }
};

TEST_F(RealAgentTest, WithoutLoginAnswersNotLoggedInAndEnds) {
    REQUIRE_REAL_AGENT(real);
    use(*real);
    // Root may skip permissions only in a sandbox.
    scenario("IS_SANDBOX", "1");
    auto r = call("execute_claude_code", run_args("Make a cube tool"));
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_TRUE(sink().wait_for(cp::kEventSessionEnded, 1, run_wait_ms));
    const auto ended = sink().named(cp::kEventSessionEnded).at(0).payload;
    EXPECT_EQ(ended["success"], false);
    ASSERT_TRUE(ended["exit_code"].is_number_integer());
    EXPECT_NE(ended["exit_code"], 0);
    bool not_logged_in = false, session = false;
    for (const auto& m : stream()) {
        if (m["type"] == "result" && m["content"].get<std::string>().find("Not logged in") != std::string::npos)
            not_logged_in = true;
        if (m["type"] == "session_info") session = true;
    }
    EXPECT_TRUE(not_logged_in);
    EXPECT_TRUE(session);
    EXPECT_EQ(event_names().back(), cp::kEventSessionEnded);
    record("not_logged_in_run");
}

// A key the model API refuses: the agent retries, saying so, then fails with
// its own text in a failed result.
TEST_F(RealAgentTest, RefusedKeyIsRetriedThenEndsInAFailedResult) {
    REQUIRE_REAL_AGENT(real);
    use(*real);
    scenario("IS_SANDBOX", "1");
    scenario("ANTHROPIC_API_KEY", "sk-ant-refused-0000000000");
    // Two retries instead of ten keep the run short; the lines are the same.
    scenario("CLAUDE_CODE_MAX_RETRIES", "2");
    ModelApiStandIn api({folder + "/tool.py", "", "", "", 401});
    scenario("ANTHROPIC_BASE_URL", api.base_url());
    auto r = call("execute_claude_code", run_args("Make a cube tool"));
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_TRUE(sink().wait_for(cp::kEventSessionEnded, 1, 120000));
    EXPECT_EQ(sink().named(cp::kEventSessionEnded).at(0).payload["success"], false);
    std::vector<int> attempts;
    std::optional<json::Json> result;
    for (const auto& m : stream()) {
        if (m["type"] == "raw") {
            auto line = json::parse_strict(m["content"].get<std::string>());
            if (line.ok() && line->value("subtype", "") == "api_retry") {
                EXPECT_EQ(line->value("error_status", 0), 401);
                attempts.push_back(line->value("attempt", 0));
            }
        }
        if (m["type"] == "result") result = m;
    }
    EXPECT_EQ(attempts, (std::vector<int>{1, 2}));
    ASSERT_TRUE(result);
    EXPECT_EQ((*result)["is_error"], true);
    EXPECT_NE((*result)["content"].get<std::string>().find("Invalid API key"), std::string::npos) << *result;
    record("refused_key_run");
}

// A build run whose agent only answers (here the program's own reply to a
// slash command, sent as a later request of the chat sends it): the reply
// arrives as text and a result, and the saved tool is left as it was.
TEST_F(RealAgentTest, AnswerOnlyRunLeavesTheSavedToolAsItWas) {
    REQUIRE_REAL_AGENT(real);
    use(*real);
    scenario("IS_SANDBOX", "1");
    scenario("ANTHROPIC_API_KEY", "sk-ant-standin-0000000000");
    const std::string source = "import bpy\n\ndef execute():\n    bpy.ops.mesh.primitive_cube_add()\n";
    const std::string metadata =
        "{\n  \"name\": \"Cube Maker\",\n  \"description\": \"Adds a cube at the origin\",\n  \"software_type\": "
        "\"blender\",\n  \"created_at\": \"2026-01-01T00:00:00+00:00\",\n  \"updated_at\": "
        "\"2026-01-01T00:00:00+00:00\"\n}";
    write_file(folder + "/tool.py", source);
    write_file(folder + "/metadata.json", metadata);
    // Any model request would be answered with a generation that writes the tool.
    ModelApiStandIn api({folder + "/tool.py", "print('rewritten')\n", "", "Saved."});
    scenario("ANTHROPIC_BASE_URL", api.base_url());
    run_to_end("continue_claude_code", "/cost");
    EXPECT_EQ(sink().named(cp::kEventSessionEnded).at(0).payload["success"], true);
    EXPECT_TRUE(api.requests().empty());
    std::string text;
    std::optional<json::Json> result;
    for (const auto& m : stream()) {
        EXPECT_NE(m["type"], "tool_use") << m;
        EXPECT_NE(m["type"], "tool_metadata") << m;
        if (m["type"] == "text") text += m["content"].get<std::string>();
        if (m["type"] == "result") result = m;
    }
    EXPECT_NE(text::trimmed(text), "");
    ASSERT_TRUE(result);
    EXPECT_EQ((*result)["is_error"], false);
    EXPECT_EQ((*result)["content"], text);
    EXPECT_EQ(read_file(folder + "/tool.py"), source);
    EXPECT_EQ(read_file(folder + "/metadata.json"), metadata);
    record("answer_only_run");
}

// The agent's tool names that the application's prompts may mention.
const std::vector<std::string> kAgentToolNames = {
    "AskUserQuestion", "Bash",       "Edit",      "ExitPlanMode", "Glob", "Grep", "Read",
    "TaskCreate",      "TaskUpdate", "TodoWrite", "ToolSearch",   "Write"};

// Each tool the prompt names as a word of its own must be offered.
void expect_prompt_names_only_offered_tools(const std::string& prompt, const ModelApiStandIn::Request& request) {
    for (const auto& name : kAgentToolNames) {
        for (auto at = prompt.find(name); at != std::string::npos; at = prompt.find(name, at + 1)) {
            const auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
            if ((at > 0 && word(prompt[at - 1])) ||
                (at + name.size() < prompt.size() && word(prompt[at + name.size()])))
                continue;
            EXPECT_TRUE(request.offers(name)) << "the prompt names " << name << ", which the agent does not offer";
            break;
        }
    }
}

// What the chat folds must be offered to the model: the task tools and Write
// in a build run; in a plan run a way to hand the plan over (the plan file
// that plan mode names, written with Write, or ExitPlanMode). An agent update
// that drops one of them fails here.
TEST_F(RealAgentTest, BuildAndPlanRunsOfferTheToolsTheChatFolds) {
    REQUIRE_REAL_AGENT(real);
    use(*real);
    scenario("IS_SANDBOX", "1");
    scenario("ANTHROPIC_API_KEY", "sk-ant-standin-0000000000");
    const std::string tool_file = folder + "/tool.py";
    const std::string source = "import bpy\n\ndef execute():\n    bpy.ops.mesh.primitive_cube_add()\n";
    const std::string plan = "## Cube Maker\n\n1. Adds one cube at the origin.\n2. Names it Cube.";
    ModelApiStandIn api(
        {tool_file, source, plan,
         R"(Saved. {"tool_metadata": {"name": "Cube Maker", "description": "Adds a cube at the origin", "conclusion": "Run Cube Maker from the Corvanta panel."}})"});
    scenario("ANTHROPIC_BASE_URL", api.base_url());

    // A plan run.
    run_to_end("execute_claude_planning", "Plan a cube tool");
    auto requests = api.requests();
    ASSERT_FALSE(requests.empty());
    const auto& planning = requests.front();
    const bool plan_file = planning.plan_file.has_value() && planning.offers("Write");
    EXPECT_TRUE(plan_file || planning.offers("ExitPlanMode"));
    expect_prompt_names_only_offered_tools(cp::load_plan_prompt(app(), std::string("blender")), planning);
    bool handed_over = false;
    for (const auto& m : run_stream(0)) {
        if (m["type"] != "tool_use") continue;
        if (plan_file && m["name"] == "Write" && m["parameters"]["file_path"] == *planning.plan_file &&
            m["parameters"]["content"] == plan)
            handed_over = true;
        if (!plan_file && m["name"] == "ExitPlanMode" && m["parameters"]["plan"] == plan) handed_over = true;
    }
    EXPECT_TRUE(handed_over);
    if (plan_file) {
        EXPECT_EQ(read_file(*planning.plan_file), plan);
    }
    EXPECT_EQ(sink().named(cp::kEventSessionEnded).at(0).payload["success"], true);
    record("plan_run");

    // The plan carried out: a build run with its task list.
    run_to_end("continue_claude_with_mode_switch", "Execute the plan", 1);
    requests = api.requests();
    ASSERT_GT(requests.size(), 1u);
    const auto& building = requests[1];
    const bool tasks = building.offers("TaskCreate") && building.offers("TaskUpdate");
    EXPECT_TRUE(tasks || building.offers("TodoWrite"));
    EXPECT_TRUE(building.offers("Write"));
    for (const auto& file : {"generation/base.md", "platforms/blender.md"})
        expect_prompt_names_only_offered_tools(cp::load_prompt_file(app(), file), building);
    expect_prompt_names_only_offered_tools(cp::load_skills_text(app()), building);
    std::vector<std::string> calls, task_results;
    for (const auto& m : run_stream(1)) {
        if (m["type"] == "tool_use") calls.push_back(m["name"]);
        if (m["type"] == "tool_result" && m["result"].get<std::string>().starts_with("Task #"))
            task_results.push_back(m["result"]);
    }
    if (tasks) {
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "TaskCreate"), 2);
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "TaskUpdate"), 4);
        ASSERT_EQ(task_results.size(), 2u);
        EXPECT_TRUE(task_results[0].find(" created successfully: Write the tool file") != std::string::npos)
            << task_results[0];
    } else {
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "TodoWrite"), 3);
    }
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "Write"), 1);
    EXPECT_EQ(read_file(tool_file), source);
    EXPECT_EQ(sink().named(cp::kEventSessionEnded).at(1).payload["success"], true);
    record("execute_plan_run");

    // A first request of a new tool, as the chat sends it without a plan.
    tool_id = uuid::new_v4();
    folder = make_workspace("blender", tool_id);
    ModelApiStandIn fresh(
        {folder + "/tool.py", source, plan,
         R"(Saved. {"tool_metadata": {"name": "Cube Maker", "description": "Adds a cube at the origin", "conclusion": "Run Cube Maker from the Corvanta panel."}})"});
    scenario("ANTHROPIC_BASE_URL", fresh.base_url());
    run_to_end("execute_claude_code", "Generate a blender tool:\n\nA cube at the origin", 2);
    ASSERT_FALSE(fresh.requests().empty());
    EXPECT_TRUE(fresh.requests().front().offers("TaskCreate") || fresh.requests().front().offers("TodoWrite"));
    EXPECT_EQ(read_file(folder + "/tool.py"), source);
    EXPECT_EQ(sink().named(cp::kEventSessionEnded).at(2).payload["success"], true);
    record("build_run");
}

// A plan, then the plan carried out in the continued conversation, then one
// more request: each continued request carries the generation prompt as this
// run built it, the tool file is written and the metadata arrives.
TEST_F(RealAgentTest, ContinuedRunsCarryTheirOwnSystemPromptAndBuildTheTool) {
    REQUIRE_REAL_AGENT(real);
    use(*real);
    scenario("IS_SANDBOX", "1");
    scenario("ANTHROPIC_API_KEY", "sk-ant-standin-0000000000");
    const std::string tool_file = folder + "/tool.py";
    const std::string source = "import bpy\nbpy.ops.mesh.primitive_cube_add()\n";
    ModelApiStandIn api({tool_file, source, "PLAN: add one cube at the origin.",
                         R"(Saved. {"tool_metadata": {"name": "Cube Maker", "description": "Adds a cube"}})"});
    scenario("ANTHROPIC_BASE_URL", api.base_url());

    run_to_end("execute_claude_planning", "Plan a cube tool");
    const std::size_t planning = api.system_prompts().size();  // the plan file written, then the answer
    ASSERT_GE(planning, 1u);
    for (const auto& system : api.system_prompts())
        EXPECT_NE(system.find("You are planning a tool for Blender"), std::string::npos);
    EXPECT_EQ(sink().named(cp::kEventSessionEnded).at(0).payload,
              (json::Json{{"exit_code", 0}, {"result", "PLAN: add one cube at the origin."}, {"success", true}}));
    const auto sessions = (*app().store())->get("claudeSessions");
    ASSERT_TRUE(sessions && sessions->contains(tool_id));

    run_to_end("continue_claude_with_mode_switch", "Execute the plan", 1);
    auto systems = api.system_prompts();
    ASSERT_GE(systems.size(), planning + 2);  // the tool calls, then the closing text
    for (std::size_t i = planning; i < systems.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_NE(systems[i].find("WORKSPACE CONTEXT:\n- Working directory: " + folder), std::string::npos);
        EXPECT_NE(systems[i].find("The workspace is empty. Create a new tool.py"), std::string::npos);
        EXPECT_EQ(systems[i].find("You are planning a tool for"), std::string::npos);
    }
    EXPECT_EQ(read_file(tool_file), source);
    EXPECT_EQ(sink().named(cp::kEventSessionEnded).at(1).payload, (json::Json{{"exit_code", 0}, {"success", true}}));
    std::vector<json::Json> second_run;
    int starts = 0;
    for (const auto& e : sink().events()) {
        if (e.event == cp::kEventSessionStarted) ++starts;
        if (starts == 2 && e.event == cp::kEventStream) second_run.push_back(e.payload);
    }
    bool wrote = false, result = false;
    std::optional<json::Json> metadata;
    for (const auto& m : second_run) {
        if (m["type"] == "tool_use" && m["name"] == "Write" && m["parameters"]["file_path"] == tool_file) wrote = true;
        if (m["type"] == "tool_metadata") metadata = m;
        if (m["type"] == "result") result = true;
    }
    EXPECT_TRUE(wrote);
    EXPECT_TRUE(result);
    ASSERT_TRUE(metadata);
    EXPECT_EQ(*metadata, (json::Json{{"type", "tool_metadata"},
                                     {"name", "Cube Maker"},
                                     {"description", "Adds a cube"},
                                     {"conclusion", nullptr}}));
    EXPECT_EQ(event_names().back(), cp::kEventSessionEnded);

    // The tool exists now: the next continued request is told to edit it.
    const std::size_t before = api.system_prompts().size();
    run_to_end("continue_claude_code", "Make it bigger", 2);
    systems = api.system_prompts();
    ASSERT_GT(systems.size(), before);
    EXPECT_NE(systems[before].find("You are modifying an existing tool."), std::string::npos);
    EXPECT_EQ(systems[before].find("The workspace is empty."), std::string::npos);
}

TEST_F(RealAgentTest, RefusalUnderRootTellsHowToStartTheApplication) {
    REQUIRE_REAL_AGENT(real);
    if (::geteuid() != 0) GTEST_SKIP() << "runs only as root";
    use(*real);
    env.emplace_back("IS_SANDBOX", nullptr);
    scenario("ANTHROPIC_API_KEY", "sk-ant-standin-0000000000");
    // With its model API at hand the agent gets to its checks at once.
    ModelApiStandIn api({folder + "/tool.py", "", "", ""});
    scenario("ANTHROPIC_BASE_URL", api.base_url());
    run_to_end("execute_claude_code", "Make a cube tool");
    std::vector<json::Json> errors;
    for (const auto& m : stream())
        if (m["type"] == "error") errors.push_back(m);
    EXPECT_EQ(errors, (std::vector<json::Json>{{{"type", "error"}, {"message", cp::kRootRefusalMessage}}}));
    EXPECT_EQ(sink().named(cp::kEventSessionEnded).at(0).payload["success"], false);
}

// The agent runs each shell command in a session of its own, outside its
// process group: whatever ends the run (a cancel, a new run) ends those too.
TEST_F(RealAgentTest, EndingARunEndsTheShellCommandsItStarted) {
    REQUIRE_REAL_AGENT(real);
    use(*real);
    scenario("IS_SANDBOX", "1");
    scenario("ANTHROPIC_API_KEY", "sk-ant-standin-0000000000");
    // A duration of its own marks this test's command among the machine's processes.
    const std::string sleep = "sleep " + std::to_string(86000 + ::getpid() % 10000);
    ModelApiStandIn::Script script;
    script.tool_file = folder + "/tool.py";
    script.closing_text = "Done.";
    script.bash_command = sleep;
    ModelApiStandIn api(script);
    scenario("ANTHROPIC_BASE_URL", api.base_url());
    struct Ending {
        const char* name;
        const char* command;  // what ends the running run
    };
    std::size_t ended = 0;
    for (const Ending& ending :
         {Ending{"cancel", "cancel_claude_execution"}, Ending{"new run", "continue_claude_code"}}) {
        SCOPED_TRACE(ending.name);
        ASSERT_TRUE(call(ended == 0 ? "execute_claude_code" : "continue_claude_code", run_args("Run it")).ok());
        std::vector<pid_t> running;
        ASSERT_TRUE(eventually([&] { return !(running = process::find_by_command_line(sleep)).empty(); }, 240000))
            << "the agent never ran " << sleep;
        const auto r =
            call(ending.command, std::string(ending.command) == "cancel_claude_execution" ? json::Json::object()
                                                                                          : run_args("Something else"));
        ASSERT_TRUE(r.ok()) << r.error();
        // The command answers once the ended run's end was sent: not a success, no exit code.
        ASSERT_GE(sink().named(cp::kEventSessionEnded).size(), ended + 1);
        EXPECT_EQ(sink().named(cp::kEventSessionEnded).at(ended).payload,
                  (json::Json{{"exit_code", nullptr}, {"success", false}}));
        ++ended;
        EXPECT_TRUE(eventually(
            [&] { return std::none_of(running.begin(), running.end(), [](pid_t p) { return process::is_alive(p); }); },
            5000))
            << sleep << " outlived the run";
    }
    // The last run is ended too; nothing of the test stays behind.
    ASSERT_TRUE(call("cancel_claude_execution", json::Json::object()).ok());
    EXPECT_TRUE(eventually([&] { return process::find_by_command_line(sleep).empty(); }, 5000));
    for (pid_t left : process::find_by_command_line(sleep)) ::kill(left, SIGKILL);
}

}  // namespace
