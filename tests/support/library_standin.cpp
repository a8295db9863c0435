/*
 * Runs node scripts as child processes of a Desktop and learns about them from the first line they
 * print. The constructor spawns the script with its output going to a file and polls that file,
 * while the destructor ends and reaps the child. The library variant writes its seed to a file
 * first, because the script receives only the path.
 */
#include "support/library_standin.h"

#include <signal.h>
#include <sys/wait.h>

namespace corvanta::testing::frame {

NodeService::NodeService(Desktop& desktop, const fs::path& script, const std::vector<std::string>& args,
                         const std::string& name)
    : out_(desktop.root() / (name + ".out")) {
    std::vector<std::string> argv{script.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = desktop.spawn("node", argv, out_);
    wait_until(
        [&] {
            std::string text = read_file(out_);
            auto line = text.substr(0, text.find('\n'));
            // Equal sizes mean no newline has arrived, so the line may be half written and is
            // polled again.
            if (line.size() == text.size()) return false;
            auto doc = json::parse_strict(line);
            if (!doc.ok()) return false;
            info_ = *doc;
            return true;
        },
        std::chrono::seconds(30));
}

NodeService::~NodeService() {
    // A zero or negative pid would make kill address a group of processes instead of one child.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
}

LibraryStandin::LibraryStandin(Desktop& desktop, const json::Json& seed) {
    auto seed_file = desktop.root() / "library-seed.json";
    write_file(seed_file, seed.dump());
    node_ = std::make_unique<NodeService>(
        desktop, fs::path(CORVANTA_SOURCE_DIR) / "ui" / "test-support" / "library-standin" / "server.mjs",
        std::vector<std::string>{seed_file.string()}, "library-standin");
}

}  // namespace corvanta::testing::frame
