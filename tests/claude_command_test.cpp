// The agent's command line: which programs run through node, and the
// environment, PATH and process settings a run gets per mode.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "claude_command.h"
#include "store.h"
#include "support/claude_fakes.h"
#include "support/support.h"
#include "util/process.h"

namespace cp = corvanta::claude_process;
namespace fs = std::filesystem;
using namespace corvanta;
using namespace corvanta::testing;

namespace {

TEST(CommandLine, NodeScriptDetection) {
    TempDir dir;
    struct Row {
        const char* name;
        std::string content;  // "" with create=false: the file does not exist
        bool create;
        bool script;
    };
    const std::vector<Row> rows = {
        {"cli.js", "binary", true, true},
        {"cli.mjs", "", true, true},
        {"cli.cjs", "", false, true},  // decided by the name alone
        {"claude", "#!/usr/bin/env node\nconsole.log(1)\n", true, true},
        {"claude-nonl", "#!/usr/local/bin/node", true, true},
        {"run.sh", "#!/usr/bin/env node\n", true, false},
        {"claude.", "#!/usr/bin/env node\n", true, false},
        {"shell", "#!/bin/sh\nexec node cli.js\n", true, false},
        {"macho", std::string("\xcf\xfa\xed\xfe\x07\x00\x00\x01", 8) + "node\n", true, false},
        {"badutf", "#!\xff node\n", true, false},
        {"short", "#", true, false},
        {"missing", "", false, false},
        {".hidden", "#!/usr/bin/env node\n", true, true},
    };
    for (const auto& row : rows) {
        const fs::path p = dir / row.name;
        if (row.create) write_file(p, row.content);
        EXPECT_EQ(cp::is_node_script(p), row.script) << row.name;
    }
}

class CommandLineEnv : public ::testing::Test {
protected:
    void SetUp() override {
        Store::reset_registry_for_tests();
        tools = t.dir.path() / "tools";
        fs::create_directories(tools);
        env.emplace_back("PATH", (tools.string() + ":/usr/bin:/bin").c_str());
        env.emplace_back("NVM_BIN", nullptr);
        env.emplace_back("AWS_BEARER_TOKEN_BEDROCK", nullptr);
        env.emplace_back("ANTHROPIC_MODEL", nullptr);
    }
    void mode(const std::string& m) { set_setting(*t.app, "claudeMode", m); }
    // The environment the command's child really gets.
    std::map<std::string, std::string> child_env(const process::Spec& spec) {
        process::Spec s = spec;
        s.pipe_stdin = false;
        auto out = process::run(s, std::chrono::milliseconds(10000));
        EXPECT_TRUE(out.ok());
        return out.ok() ? parse_env_block(out->out, '\n') : std::map<std::string, std::string>{};
    }
    void TearDown() override {
        while (!env.empty()) env.pop_back();
    }
    process::Spec env_command(const std::optional<std::string>& token) {
        return cp::create_claude_command("/usr/bin/env", {}, t.dir.path().string(), *t.app, token);
    }
    TestApp t;
    fs::path tools;
    std::list<ScopedEnv> env;
};

TEST_F(CommandLineEnv, EnvironmentPerMode) {
    write_script(tools / "npm", "echo '  /opt/np  '");
    env.emplace_back("ANTHROPIC_API_KEY", "sk-ant-inherited-key-0001");
    struct Row {
        const char* what;
        const char* mode;
        std::optional<std::string> token;
        bool bedrock;
        bool token_set;
    };
    const std::vector<Row> rows = {
        {"managed with token", "managed", "tok-123456789", true, true},
        {"managed without token", "managed", std::nullopt, true, false},
        {"byok drops the token", "byok", "tok-123456789", false, false},
        {"unknown mode reads as managed", "BYOK", "tok-123456789", true, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        mode(row.mode);
        auto e = child_env(env_command(row.token));
        EXPECT_EQ(e["NODE_ENV"], "production");
        EXPECT_EQ(e["CLAUDE_CODE_ENABLE_TODO_TOOLS"], "1");
        EXPECT_EQ(e["ANTHROPIC_API_KEY"], "sk-ant-inherited-key-0001");
        EXPECT_EQ(e["PATH"], "/opt/np/bin:" + tools.string() + ":/usr/bin:/bin");
        EXPECT_EQ(e.count("CLAUDE_CODE_USE_BEDROCK"), row.bedrock ? 1u : 0u);
        EXPECT_EQ(e.count("AWS_REGION") && e["AWS_REGION"] == "us-east-1", row.bedrock);
        EXPECT_EQ(e.count("ANTHROPIC_MODEL"), row.bedrock ? 1u : 0u);
        EXPECT_EQ(e.count("ANTHROPIC_SMALL_FAST_MODEL"), 0u);
        EXPECT_EQ(e.count("AWS_BEARER_TOKEN_BEDROCK") ? e["AWS_BEARER_TOKEN_BEDROCK"] : "",
                  row.token_set ? *row.token : "");
    }
}

TEST_F(CommandLineEnv, PathFrontFromNvmOrNpm) {
    mode("byok");
    struct Row {
        const char* what;
        std::string npm_body;  // "" = no npm on PATH
        std::optional<std::string> nvm_bin;
        std::optional<std::string> path;  // PATH the command ends up with; none = not set by the builder
    };
    // Only the tools folder, so that the machine's own npm stays out.
    ScopedEnv only_tools("PATH", tools.c_str());
    const std::string app_path = tools.string();
    const std::vector<Row> rows = {
        {"npm prefix", "printf '/opt/p\\n'", std::nullopt, "/opt/p/bin:" + app_path},
        {"npm fails", "echo /opt/p; exit 1", std::nullopt, std::nullopt},
        {"npm prints blanks", "echo '   '", std::nullopt, std::nullopt},
        {"npm absent", "", std::nullopt, std::nullopt},
        {"NVM_BIN wins over npm", "echo /opt/p", "/home/u/.nvm/versions/node/v20/bin",
         "/home/u/.nvm/versions/node/v20/bin:" + app_path},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        fs::remove(tools / "npm");
        if (!row.npm_body.empty()) write_script(tools / "npm", row.npm_body);
        std::optional<ScopedEnv> nvm;
        if (row.nvm_bin) nvm.emplace("NVM_BIN", row.nvm_bin->c_str());
        auto spec = env_command(std::nullopt);
        auto it = spec.env_set.find("PATH");
        EXPECT_EQ(it == spec.env_set.end() ? std::nullopt : std::optional<std::string>(it->second), row.path);
    }
    // NVM_BIN with no PATH of the application's own: the value ends in ":".
    ScopedEnv nvm("NVM_BIN", "/n/bin");
    ScopedEnv no_path("PATH", nullptr);
    EXPECT_EQ(env_command(std::nullopt).env_set.at("PATH"), "/n/bin:");
}

// npm is asked once per program, PATH and npm file; a PATH that changes (here
// to one that finds another npm first) is asked again.
TEST_F(CommandLineEnv, NpmPrefixIsRememberedUntilPathChanges) {
    mode("byok");
    const fs::path asked = t.dir.path() / "asked";
    const fs::path other = t.dir.path() / "other-tools";
    fs::create_directories(other);
    write_script(tools / "npm", "echo x >> '" + asked.string() + "'; echo /opt/first");
    write_script(other / "npm", "echo y >> '" + asked.string() + "'; echo /opt/second");
    auto times_asked = [&] {
        std::ifstream in(asked);
        std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return all;
    };
    std::optional<ScopedEnv> path;
    path.emplace("PATH", tools.c_str());
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(env_command(std::nullopt).env_set.at("PATH"), "/opt/first/bin:" + tools.string());
    EXPECT_EQ(times_asked(), "x\n");

    path.reset();
    const std::string changed = other.string() + ":" + tools.string();
    path.emplace("PATH", changed.c_str());
    for (int i = 0; i < 2; ++i) EXPECT_EQ(env_command(std::nullopt).env_set.at("PATH"), "/opt/second/bin:" + changed);
    EXPECT_EQ(times_asked(), "x\ny\n");

    path.reset();
    path.emplace("PATH", tools.c_str());  // back again: asked again
    EXPECT_EQ(env_command(std::nullopt).env_set.at("PATH"), "/opt/first/bin:" + tools.string());
    EXPECT_EQ(times_asked(), "x\ny\nx\n");
}

TEST_F(CommandLineEnv, ScriptsRunThroughNode) {
    mode("byok");
    const fs::path nvm_bin = t.dir.path() / "home" / ".nvm" / "versions" / "node" / "v20.1.0" / "bin";
    fs::create_directories(nvm_bin);
    write_file(nvm_bin / "claude-cli", "#!/usr/bin/env node\n");
    auto spec = cp::create_claude_command((nvm_bin / "claude-cli").string(), {"-p", "x"}, "/w", *t.app, std::nullopt);
    EXPECT_EQ(spec.program, "node");  // no node beside the script
    EXPECT_EQ(spec.args, (std::vector<std::string>{(nvm_bin / "claude-cli").string(), "-p", "x"}));

    write_file(nvm_bin / "node", "");
    spec = cp::create_claude_command((nvm_bin / "claude-cli").string(), {"-p", "x"}, "/w", *t.app, std::nullopt);
    EXPECT_EQ(spec.program, (nvm_bin / "node").string());

    const fs::path plain = t.dir.path() / "lib" / "cli.js";
    write_file(plain, "");
    spec = cp::create_claude_command(plain.string(), {"a"}, "/w", *t.app, std::nullopt);
    EXPECT_EQ(spec.program, "node");
    EXPECT_EQ(spec.args, (std::vector<std::string>{plain.string(), "a"}));

    // "node" is looked up on the child's PATH (here only NVM_BIN has one).
    const fs::path nvm_dir = t.dir.path() / "nvm-bin";
    write_script(nvm_dir / "node", "echo \"fake-node $*\"");
    {
        ScopedEnv nvm("NVM_BIN", nvm_dir.c_str());
        spec = cp::create_claude_command(plain.string(), {"-p", "hi"}, t.dir.path().string(), *t.app, std::nullopt);
        spec.pipe_stdin = false;
        auto out = process::run(spec, std::chrono::milliseconds(10000));
        ASSERT_TRUE(out.ok()) << out.error();
        EXPECT_EQ(out->out, "fake-node " + plain.string() + " -p hi\n");
    }

    spec = cp::create_claude_command("/usr/bin/env", {"a"}, "/w", *t.app, std::nullopt);
    EXPECT_EQ(spec.program, "/usr/bin/env");
    EXPECT_EQ(spec.args, (std::vector<std::string>{"a"}));
    EXPECT_EQ(spec.cwd, fs::path("/w"));
    EXPECT_TRUE(spec.new_process_group);
    EXPECT_TRUE(spec.pipe_stdin && spec.pipe_stdout && spec.pipe_stderr);
}

}  // namespace
