// The agent's system prompts: the host read from a tool's path, the
// generation and plan prompts built from the prompt files, and the shipped
// prompt files themselves.
#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "claude_prompts.h"
#include "claude_stream.h"
#include "events.h"
#include "logger.h"
#include "support/log_capture.h"
#include "support/support.h"

namespace cp = corvanta::claude_process;
namespace fs = std::filesystem;
using namespace corvanta;
using namespace corvanta::testing;

namespace {

TEST(SystemPrompts, HostDetectedFromThePath) {
    const std::string id = "0b6f8a52-3c1e-4d7a-9f20-6e4b1c8d2a13";
    struct Row {
        std::string path;
        std::optional<std::string> host;
    };
    // The folder right after the first "workspaces" decides, and it must be a known host in lower
    // case: "Blender" gives none. A later "workspaces/rhino" is not tried once "other" has failed,
    // and "workspace" without the s does not count. A relative path and a closing slash are both
    // accepted.
    const std::vector<Row> rows = {
        {"/Users/dana/Library/Application Support/com.corvanta/workspaces/sketchup/" + id, "sketchup"},
        {"/home/d/.local/share/com.corvanta/workspaces/revit/" + id + "/", "revit"},
        {"workspaces/rhino", "rhino"},
        {"/data/workspaces/Blender/" + id, std::nullopt},
        {"/data/workspaces", std::nullopt},
        {"/data/workspaces/other/x/workspaces/rhino/y", std::nullopt},
        {"/data/workspace/blender/" + id, std::nullopt},
    };
    // Capturing has to begin before the loop, because the checks after it look for lines logged
    // during the detection.
    LogCapture logs;
    for (const auto& row : rows) EXPECT_EQ(cp::detect_software_type_from_path(row.path), row.host) << row.path;
    EXPECT_TRUE(logs.has_containing(logger::Level::Info,
                                    "[SOFTWARE DETECTION] Detected 'sketchup' from path | Details: /Users/dana/"));
    EXPECT_TRUE(logs.has_containing(logger::Level::Info,
                                    "[SOFTWARE DETECTION] Could not detect software type from path | Details: "
                                    "/data/workspaces"));
}

// The app is built with false, and the tests write their own files below its resource folder. The
// shipped prompts are read by the separate test further down, which uses the default app.
class PromptFiles : public ::testing::Test {
protected:
    PromptFiles() : t(false) {}
    void put(const std::string& rel, const std::string& text) { write_file(prompts() / rel, text); }
    fs::path prompts() { return t.app->paths().resource_dir / "prompts"; }
    TestApp t;
};

TEST_F(PromptFiles, GenerationPromptForANewTool) {
    put("generation/base.md", "GEN");
    put("platforms/sketchup.md", "SKP");
    // The files are created out of order, so the expected Z, A, B can come from sorting alone. The
    // name must end in exactly ".md": notes.txt, c.MD and a.md.bak leave no trace in the prompt.
    put("skills/b.md", "B");
    put("skills/a.md", "A");
    put("skills/Z.md", "Z");  // bytewise: capitals first
    put("skills/notes.txt", "N");
    put("skills/c.MD", "C");
    put("skills/a.md.bak", "X");
    // The workspace exists but holds nothing, which selects the text for a new tool and the
    // "(new)" in the log.
    const fs::path ws = t.dir.path() / "workspaces" / "sketchup" / "t1";
    fs::create_directories(ws);
    LogCapture logs;
    const std::string p = cp::get_tool_metadata_prompt_for_software(*t.app, "sketchup", ws.string());
    // The short marker texts make the order visible: workspace context, generation base, skills,
    // then the platform file with no line break after it. The host also decides the file name,
    // here tool.rb, and the code sample.
    EXPECT_EQ(p, "WORKSPACE CONTEXT:\n- Working directory: " + ws.string() +
                     "\n- Main tool file: tool.rb\n"
                     "\nThe workspace is empty. Create a new tool.rb file with your tool implementation.\n"
                     "\nIMPORTANT: Use the Write tool to create the tool.rb file with your complete implementation.\n"
                     "Start your code with the appropriate imports for this software type:\n"
                     "```\n# SketchUp Ruby API\nmodel = Sketchup.active_model\nentities = model.active_entities\n\n"
                     "# Your tool code here\n```\n"
                     "\nGEN\n"
                     "\nZ\n\nA\n\nB\n\n"
                     "SKP");
    EXPECT_TRUE(logs.has_containing(logger::Level::Info, "[SYSTEM PROMPT] Generated for sketchup tools (new)"));
}

TEST_F(PromptFiles, GenerationPromptForAnExistingToolWithMissingPieces) {
    const fs::path ws = t.dir.path() / "ws";
    write_file(ws / "tool.py", "print(1)");
    write_file(ws / "metadata.json", "{}");
    fs::create_directories(ws / ".git");
    // A directory listing has no fixed order, so the expected text is built from a listing of the
    // same unchanged folder. It has three entries, since the hidden .git folder is named as well.
    std::vector<std::string> listed;
    for (const auto& e : fs::directory_iterator(ws)) listed.push_back(e.path().filename().string());
    LogCapture logs;
    const std::string p = cp::get_tool_metadata_prompt_for_software(*t.app, std::nullopt, ws.string());
    EXPECT_EQ(p, "WORKSPACE CONTEXT:\n- Working directory: " + ws.string() +
                     "\n- Main tool file: tool.py\n"
                     "\nWorkspace contains these files: " +
                     listed[0] + ", " + listed[1] + ", " + listed[2] +
                     "\n"
                     "\nYou are modifying an existing tool. The tool.py file already contains implementation code.\n"
                     "Use the Read tool first if you need to see the current implementation, then use Edit tool for "
                     "modifications.\n"
                     "\n\n"  // generation/base.md is missing
                     "\n");  // no skills folder
    // Missing prompt files do not fail the call: they leave empty text between the line breaks,
    // and a warning is the sign that something was absent.
    EXPECT_TRUE(logs.has_containing(logger::Level::Warn, "Failed to load prompt file "));
    EXPECT_TRUE(logs.has_containing(logger::Level::Warn, "Failed to read skills directory: "));
    EXPECT_TRUE(logs.has_containing(logger::Level::Info, "[SYSTEM PROMPT] Generated for general tools (edit)"));
}

TEST_F(PromptFiles, PlanPromptAndPromptFolderLookup) {
    put("plan/base.md", "PLAN BODY");
    LogCapture logs;
    // Without a host the plan prompt is the file's text unchanged. With one, a context line and a
    // blank line go in front; no platform file was written here, so that line does not come from
    // one.
    EXPECT_EQ(cp::load_plan_prompt(*t.app, std::nullopt), "PLAN BODY");
    EXPECT_TRUE(logs.has_containing(logger::Level::Info, "[PLAN SYSTEM PROMPT] Plan mode for general"));
    EXPECT_EQ(
        cp::load_plan_prompt(*t.app, "rhino"),
        "PLATFORM CONTEXT: You are planning a tool for Rhino (IronPython 2.7 with RhinoCommon API).\n\nPLAN BODY");
    EXPECT_EQ(cp::get_prompts_dir(*t.app), prompts());

    // A resource folder two levels below the prompts (a development layout).
    Paths p = t.app->paths();
    // From a/b/c the folder two levels up is a, so a/prompts is the one to be found. The changed
    // paths go to a second app, and the first keeps its own.
    p.resource_dir = t.dir.path() / "a" / "b" / "c";
    fs::create_directories(p.resource_dir);
    write_file(t.dir.path() / "a" / "prompts" / "plan" / "base.md", "UP");
    App other(p, std::make_shared<NullEventSink>());
    EXPECT_EQ(cp::load_plan_prompt(other, std::nullopt), "UP");
    fs::remove_all(t.dir.path() / "a" / "prompts");
    // When no prompts folder exists at either place, the answer is the one beside the resources,
    // although it is not there.
    EXPECT_EQ(cp::get_prompts_dir(other), p.resource_dir / "prompts");
}

// The shipped prompt files: present, and saying what the rest of the
// application relies on.
TEST(ShippedPrompts, TellTheAgentWhatTheApplicationReads) {
    TestApp t;  // resources = the source tree
    const std::string plan = cp::load_prompt_file(*t.app, "plan/base.md");
    EXPECT_NE(plan.find("QUESTION: "), std::string::npos);
    EXPECT_NE(plan.find("CHOICE: "), std::string::npos);
    // Plan mode itself says how the plan is handed over, and that differs
    // between agent versions; the prompt names no tool for it.
    EXPECT_EQ(plan.find("ExitPlanMode"), std::string::npos);
    EXPECT_NE(plan.find("plan file"), std::string::npos);
    const std::string gen = cp::load_prompt_file(*t.app, "generation/base.md");
    // The example the agent is shown must be one the parser recognises.
    std::istringstream lines(gen);
    // Each line is tried by itself, so the example in the prompt has to stand complete on one
    // line: an object spread over several lines would not be found.
    bool example_parses = false;
    for (std::string line; std::getline(lines, line);)
        if (line.find("\"tool_metadata\"") != std::string::npos && cp::extract_embedded_metadata(line))
            example_parses = true;
    EXPECT_TRUE(example_parses);
    // The path shown to the agent must agree with main_tool_file. For sketchup, whose file is
    // tool.rb, the text has to contain "workspaces/sketchup/<tool id>/tool.rb", with the words in
    // angle brackets taken literally.
    for (const char* host : {"blender", "sketchup", "rhino", "revit"}) {
        SCOPED_TRACE(host);
        const std::string text = cp::load_prompt_file(*t.app, std::string("platforms/") + host + ".md");
        const std::string file = cp::main_tool_file(std::string(host));
        EXPECT_NE(text.find("workspaces/" + std::string(host) + "/<tool id>/" + file), std::string::npos);
    }
    EXPECT_FALSE(cp::load_skills_text(*t.app).empty());
    // Neither prompt may begin like an option of the agent's command line.
    EXPECT_NE(cp::load_plan_prompt(*t.app, std::nullopt).front(), '-');
}

}  // namespace
