/*
 * Builds the system prompt text handed to the agent, from prompt files on disk and from what the
 * workspace shows. The host name found in the project path selects the main file name, the starter
 * code, the platform wording and the platform prompt file; without a host the general variants are
 * used. The planning prompt is a short context line plus one file, while the generation prompt
 * joins workspace facts, base rules, skills and platform rules. Unreadable prompt files are logged
 * and left out, so a prompt is still returned.
 */
#include "claude_prompts.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "app.h"
#include "claude_names.h"
#include "logger.h"
#include "util/files.h"
#include "util/json.h"
#include "util/result.h"
#include "util/text.h"

namespace corvanta::claude_process {

using text::path_text;

// Only the component right after the first "workspaces" counts, compared exactly and in lower
// case. "/data/workspaces/revit/42" gives "revit"; "/workspaces/x/workspaces/revit" gives none,
// because the first match is followed by "x".
std::optional<std::string> detect_software_type_from_path(const std::string& path) {
    std::vector<std::string> parts;
    for (const auto& part : fs::path(path)) {
        if (part.empty()) continue;  // the trailing separator
        parts.push_back(json::sanitize_utf8(part.native()));
    }
    std::optional<std::string> host;
    auto it = std::find(parts.begin(), parts.end(), "workspaces");
    if (it != parts.end() && std::next(it) != parts.end()) {
        const std::string& candidate = *std::next(it);
        if (candidate == "revit" || candidate == "rhino" || candidate == "blender" || candidate == "sketchup")
            host = candidate;
    }
    if (host)
        logger::log_direct("SOFTWARE DETECTION", "Detected '" + *host + "' from path", path);
    else
        logger::log_direct("SOFTWARE DETECTION", "Could not detect software type from path", path);
    return host;
}

// An absent host gets the Python name too. The generation prompt looks for this exact name in the
// workspace to choose between its edit and new-tool wording.
std::string main_tool_file(const std::optional<std::string>& host) {
    return host && *host == "sketchup" ? "tool.rb" : "tool.py";
}

std::string code_template(const std::optional<std::string>& host) {
    const std::string h = host.value_or("");
    if (h == "sketchup")
        return "# SketchUp Ruby API\nmodel = Sketchup.active_model\nentities = model.active_entities\n\n"
               "# Your tool code here";
    if (h == "rhino")
        return "import Rhino\nimport rhinoscriptsyntax as rs\nimport scriptcontext as sc\n\n# Your tool code here";
    if (h == "blender") return "import bpy\n\n# Your tool code here";
    if (h == "revit")
        return "# -*- coding: utf-8 -*-\n"
               "import clr\n"
               "import System\n"
               "clr.AddReference('RevitAPI')\n"
               "clr.AddReference('RevitAPIUI')\n"
               "from Autodesk.Revit.DB import *\n"
               "from Autodesk.Revit.UI import *\n"
               "\n"
               "# For WPF UIs (optional - add if needed):\n"
               "# clr.AddReference('PresentationFramework')\n"
               "# clr.AddReference('PresentationCore')\n"
               "# clr.AddReference('WindowsBase')\n"
               "# from System.Windows import Window, FontWeights, Thickness, ...\n"
               "# from System.Windows.Controls import Button, TextBlock, StackPanel, ...\n"
               "# from System.Windows.Media import Brushes, SolidColorBrush, Color, ...\n"
               "\n"
               "# Get current document\n"
               "uiapp = __revit__\n"
               "doc = uiapp.ActiveUIDocument.Document\n"
               "\n"
               "# Your tool code here";
    // Reached without a host or with one not listed above; the prompt's code block then holds just
    // this line.
    return "# Your tool code here";
}

// An unlisted host is returned unchanged, so the planning context line still names something.
std::string platform_description(const std::string& host) {
    if (host == "revit") return "Revit (IronPython 2.7 with Revit API)";
    if (host == "rhino") return "Rhino (IronPython 2.7 with RhinoCommon API)";
    if (host == "sketchup") return "SketchUp (Ruby with SketchUp API)";
    if (host == "blender") return "Blender (Python 3.11 with bpy API)";
    return host;
}

// With no resource folder the result is relative and so depends on the process's working
// directory. Otherwise the folder inside the resources wins over the one two levels up. If neither
// exists the first is returned, so the later load warnings name that path.
fs::path get_prompts_dir(App& app) {
    const fs::path& resources = app.paths().resource_dir;
    if (resources.empty()) return fs::path("prompts");
    std::error_code ec;
    fs::path direct = resources / "prompts";
    if (fs::exists(direct, ec)) return direct;
    fs::path up = resources / ".." / ".." / "prompts";
    if (fs::exists(up, ec)) return up;
    return direct;
}

namespace {

// The whole file as UTF-8 text, or the reason it cannot be read.
Result<std::string> read_utf8_file(const fs::path& path) {
    std::error_code ec;
    // A missing path yields false here rather than throwing, and goes on to the read below.
    if (fs::is_directory(path, ec)) return err("Is a directory (os error 21)");
    CV_LET(text, files::read_file(path));
    if (!json::is_valid_utf8(text)) return err("stream did not contain valid UTF-8");
    return text;
}

}  // namespace

// Failure turns into a warning and empty text, so callers can append the result unchecked but
// cannot tell a missing file from an empty one.
std::string load_prompt_file(App& app, const std::string& relative_path) {
    const fs::path full = get_prompts_dir(app) / relative_path;
    auto text = read_utf8_file(full);
    if (!text.ok()) {
        logger::warn(kTarget, "Failed to load prompt file " + path_text(full) + ": " + text.error());
        return "";
    }
    return *text;
}

std::string load_skills_text(App& app) {
    const fs::path dir = get_prompts_dir(app) / "skills";
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
        logger::warn(kTarget, "Failed to read skills directory: " + path_text(dir));
        return "";
    }
    std::vector<fs::path> skills;
    // A failed increment moves the iterator to the end, so the files collected until then are
    // still used.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path& p = it->path();
        // The match is case-sensitive and subfolders are not searched. A directory named "x.md" is
        // collected too, but read_utf8_file rejects it later.
        if (p.filename().extension().native() == ".md") skills.push_back(p);
    }
    // Bytewise by file name, whatever the locale.
    std::stable_sort(skills.begin(), skills.end(), [](const fs::path& a, const fs::path& b) {
        // Directory order is unspecified, so sorting keeps the prompt the same between runs. By
        // bytes, "10.md" comes before "2.md" and "B.md" before "a.md".
        return a.filename().native() < b.filename().native();
    });
    std::string out;
    for (const auto& p : skills) {
        auto text = read_utf8_file(p);
        if (!text.ok()) {
            logger::warn(kTarget, "Failed to load skill file " + path_text(p) + ": " + text.error());
            // One unreadable skill costs only its own text; the others still go in.
            continue;
        }
        // The newlines on both sides keep neighbours apart: "A" and "B" become "\nA\n\nB\n".
        out += "\n" + *text + "\n";
    }
    return out;
}

std::string load_plan_prompt(App& app, const std::optional<std::string>& host) {
    std::string prompt;
    if (host) prompt += "PLATFORM CONTEXT: You are planning a tool for " + platform_description(*host) + ".\n\n";
    prompt += load_prompt_file(app, "plan/base.md");
    logger::log_direct("PLAN SYSTEM PROMPT", "Plan mode for " + host.value_or("general"), prompt);
    return prompt;
}

std::string get_tool_metadata_prompt_for_software(App& app, const std::optional<std::string>& host,
                                                  const std::string& workspace_folder) {
    const std::string tool_file = main_tool_file(host);
    std::vector<std::string> names;
    {
        std::error_code ec;
        fs::directory_iterator it(workspace_folder, ec);
        // A folder that cannot be opened leaves the list empty, which leads to the new-tool
        // wording below.
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            const std::string name = it->path().filename().native();
            // Names that are not valid UTF-8 are skipped, since the list is pasted into the prompt
            // text.
            if (json::is_valid_utf8(name)) names.push_back(name);
        }
    }
    const bool existing = std::find(names.begin(), names.end(), tool_file) != names.end();

    std::string p = "WORKSPACE CONTEXT:\n";
    p += "- Working directory: " + workspace_folder + "\n";
    p += "- Main tool file: " + tool_file + "\n";
    if (existing) {
        std::string joined;
        for (std::size_t i = 0; i < names.size(); ++i) joined += (i ? ", " : "") + names[i];
        p += "\nWorkspace contains these files: " + joined + "\n";
        p += "\nYou are modifying an existing tool. The " + tool_file + " file already contains implementation code.\n";
        p += "Use the Read tool first if you need to see the current implementation, then use Edit tool for "
             "modifications.\n";
    } else {
        p += "\nThe workspace is empty. Create a new " + tool_file + " file with your tool implementation.\n";
        p +=
            "\nIMPORTANT: Use the Write tool to create the " + tool_file + " file with your complete implementation.\n";
        p += "Start your code with the appropriate imports for this software type:\n";
        p += "```\n" + code_template(host) + "\n```\n";
    }
    p += "\n" + load_prompt_file(app, "generation/base.md") + "\n";
    p += load_skills_text(app) + "\n";
    // The host is part of the file name, so "rhino" reads platforms/rhino.md. A new host needs a
    // file here as well as its entries in the functions above; without the file only a warning is
    // logged.
    if (host) p += load_prompt_file(app, "platforms/" + *host + ".md");

    logger::log_direct("SYSTEM PROMPT",
                       "Generated for " + host.value_or("general") + " tools (" + (existing ? "edit" : "new") + ")", p);
    return p;
}

}  // namespace corvanta::claude_process
