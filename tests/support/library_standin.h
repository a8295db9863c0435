// Loopback stand-ins written for node, run as child processes of a Desktop:
// each prints one line of JSON about itself and serves until the object ends.
// The library stand-in (ui/test-support/library-standin) prints its address
// and the tokens it issued for the seed; the local services
// (scripts/local_services.mjs) the addresses of the identity service and the
// cloud API.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "support/frame_harness.h"
#include "util/json.h"

namespace corvanta::testing::frame {

class NodeService {
public:
    // Its output goes to <desktop root>/<name>.out.
    NodeService(Desktop& desktop, const fs::path& script, const std::vector<std::string>& args,
                const std::string& name);
    ~NodeService();
    NodeService(const NodeService&) = delete;
    NodeService& operator=(const NodeService&) = delete;

    // The first line it printed; an empty object when none came in time.
    const json::Json& info() const { return info_; }
    // Everything it printed, for a failure message.
    std::string output() const { return read_file(out_); }

private:
    pid_t pid_ = -1;
    fs::path out_;
    json::Json info_ = json::Json::object();
};

class LibraryStandin {
public:
    LibraryStandin(Desktop& desktop, const json::Json& seed);

    bool ok() const { return node_->info().contains("url"); }
    std::string url() const { return node_->info()["url"]; }
    std::string token(std::size_t i) const { return node_->info()["tokens"][i]; }

private:
    std::unique_ptr<NodeService> node_;
};

}  // namespace corvanta::testing::frame
