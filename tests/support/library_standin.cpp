#include "support/library_standin.h"

#include <signal.h>
#include <sys/wait.h>

namespace corvanta::testing::frame {

LibraryStandin::LibraryStandin(Desktop& desktop, const json::Json& seed) {
    auto seed_file = desktop.root() / "library-seed.json";
    auto out = desktop.root() / "library-standin.out";
    write_file(seed_file, seed.dump());
    auto script = fs::path(CORVANTA_SOURCE_DIR) / "ui" / "test-support" / "library-standin" / "server.mjs";
    pid_ = desktop.spawn("node", {script.string(), seed_file.string()}, out);
    wait_until(
        [&] {
            std::string text = read_file(out);
            auto line = text.substr(0, text.find('\n'));
            if (line.size() == text.size()) return false;
            auto doc = json::parse_strict(line);
            if (!doc.ok()) return false;
            info_ = *doc;
            return true;
        },
        std::chrono::seconds(30));
}

LibraryStandin::~LibraryStandin() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
}

}  // namespace corvanta::testing::frame
