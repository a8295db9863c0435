#include "claude_binary_detail.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>

#include "app.h"
#include "build_settings.h"
#include "command_log.h"
#include "logger.h"
#include "util/files.h"
#include "util/http.h"
#include "util/text.h"
#include "util/threads.h"

namespace corvanta::claude_binary {

using namespace detail;

namespace {

std::mutex& install_url_mutex() {
    static std::mutex m;
    return m;
}
std::optional<std::string>& install_url_override() {
    static std::optional<std::string> url;
    return url;
}

std::string exit_status_text(const process::ExitStatus& status) {
    if (status.code) return "exit status: " + std::to_string(*status.code);
    if (status.signal) return "signal: " + std::to_string(*status.signal);
    return "unknown status";
}

// A private folder for the downloaded script (0700, removed afterwards).
Result<fs::path> make_private_dir(const fs::path& parent) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    std::string pattern = (parent / "corvanta-install-XXXXXX").string();
    if (!mkdtemp(pattern.data())) return err(text::errno_text(errno));
    return fs::path(pattern);
}

}  // namespace

// --- installer -------------------------------------------------------------

void set_install_script_url_for_tests(std::optional<std::string> url) {
    std::lock_guard lock(install_url_mutex());
    install_url_override() = std::move(url);
}

Result<std::string> install_claude_code(App& app) {
    std::string url;
    {
        std::lock_guard lock(install_url_mutex());
        url = install_url_override().value_or(build::kClaudeInstallScriptUrl);
    }
    return install_claude_code(app, url);
}

Result<std::string> install_claude_code(App& app, const std::string& script_url) {
    // One installer at a time: two would write the same folders.
    static std::mutex install_mutex;
    std::lock_guard install_lock(install_mutex);

    logger::info(commands::kTarget, "Installing Claude Code");
    auto fail_to_run = [](const std::string& cause) -> Result<std::string> {
        std::string text = "Failed to run installation command: " + cause;
        logger::error(commands::kTarget, text);
        return err(text);
    };

    fs::path parent = app.paths().temp_dir.empty() ? fs::temp_directory_path() : app.paths().temp_dir;
    auto dir = make_private_dir(parent);
    if (!dir.ok()) return fail_to_run("could not create a private temp folder: " + dir.error());
    struct Cleanup {
        fs::path path;
        ~Cleanup() {
            std::error_code ec;
            fs::remove_all(path, ec);
        }
    } cleanup{*dir};
    fs::path script = *dir / "install.sh";

    // Downloaded to a file and checked before anything runs: never piped into
    // a shell, so a failed or cut-off download runs nothing.
    http::Request request;
    request.url = script_url;
    request.follow_redirects = true;  // carries no token
    request.timeout_ms = 5 * 60 * 1000;
    request.download_to = script;
    auto response = http::send(request);
    if (!response.ok()) return fail_to_run("download of " + script_url + " failed: " + response.error());
    if (response->status < 200 || response->status >= 300) {
        return fail_to_run("download of " + script_url + " failed: HTTP " + http::status_text(response->status));
    }
    ::chmod(script.c_str(), 0600);

    process::Spec spec;
    spec.program = "bash";
    spec.args = {script.string()};
    logger::info(commands::kTarget, "Running installation command: " + spec.program + " " + spec.args.front());
    auto child = process::Child::spawn(spec);
    if (!child.ok()) return fail_to_run(child.error());
    // Both streams are read at once (a full pipe would stall the script), and
    // each line goes to the pages as it comes, so the user sees progress.
    // Once the script has ended, output of anything it left running is read
    // for a short while only.
    struct Stream {
        int fd;
        process::LineReader reader;
        std::string text;
        explicit Stream(int f) : fd(f), reader(f) {}
        ~Stream() {
            if (fd >= 0) ::close(fd);
        }
    };
    Stream streams[2] = {Stream((*child)->take_stdout()), Stream((*child)->take_stderr())};
    threads::for_each_index(3, 3, [&](std::size_t i) {
        if (i == 2) {
            (void)(*child)->wait_exit_keep();
            for (auto& s : streams) s.reader.finish_within(std::chrono::milliseconds(200));
            return;
        }
        while (auto line = streams[i].reader.next()) {
            streams[i].text += *line;
            streams[i].text += '\n';
            std::string shown = json::sanitize_utf8(*line);
            if (!shown.empty()) (void)app.events().emit(kEventInstallProgress, json::Json{{"line", shown}});
        }
        // The output is kept as written: no line feed after a last line that had none.
        auto& text = streams[i].text;
        if (!text.empty() && streams[i].reader.bytes_read() + 1 == text.size()) text.pop_back();
    });
    auto status = (*child)->wait();
    if (!status.ok()) return fail_to_run(status.error());
    const std::string& stdout_raw = streams[0].text;
    const std::string& stderr_raw = streams[1].text;

    std::string stdout_text = json::sanitize_utf8(stdout_raw);
    std::string stderr_text = json::sanitize_utf8(stderr_raw);
    logger::info(commands::kTarget, "Installation stdout: " + stdout_text);
    if (!stderr_text.empty()) logger::warn(commands::kTarget, "Installation stderr: " + stderr_text);
    if (!status->success()) {
        logger::error(commands::kTarget, "Claude Code installation failed with status: " + exit_status_text(*status));
        return err("Installation failed: " + stderr_text + "\n" + stdout_text);
    }
    logger::info(commands::kTarget, "Claude Code installation completed successfully");
    return "Installation completed successfully.\n" + stdout_text;
}

}  // namespace corvanta::claude_binary
