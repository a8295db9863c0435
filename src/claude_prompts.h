// The agent's system prompts: the host program detected from the tool's
// folder, the prompt files and the workspace context.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace corvanta {
class App;
}  // namespace corvanta

namespace corvanta::claude_process {

namespace fs = std::filesystem;

// "revit", "rhino", "blender" or "sketchup" from the component after the first
// "workspaces" component of the path; none otherwise.
std::optional<std::string> detect_software_type_from_path(const std::string& path);
// "tool.rb" for sketchup, "tool.py" otherwise.
std::string main_tool_file(const std::optional<std::string>& host);
// The new-tool code template shown to the agent.
std::string code_template(const std::optional<std::string>& host);
// "Revit (IronPython 2.7 with Revit API)" etc.; other texts unchanged.
std::string platform_description(const std::string& host);

fs::path get_prompts_dir(App& app);
// The file's text, or "" (with a warning record) when it cannot be read.
std::string load_prompt_file(App& app, const std::string& relative_path);
// Every skills/*.md, sorted bytewise by name, each wrapped in line feeds.
std::string load_skills_text(App& app);
std::string load_plan_prompt(App& app, const std::optional<std::string>& host);
std::string get_tool_metadata_prompt_for_software(App& app, const std::optional<std::string>& host,
                                                  const std::string& workspace_folder);

}  // namespace corvanta::claude_process
