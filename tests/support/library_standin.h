// The library stand-in (ui/test-support/library-standin) run as a child
// process of a Desktop: it prints its address and the tokens it issued for
// the seed, and serves until the object ends.
#pragma once

#include <sys/types.h>

#include <string>

#include "support/frame_harness.h"
#include "util/json.h"

namespace corvanta::testing::frame {

class LibraryStandin {
public:
    LibraryStandin(Desktop& desktop, const json::Json& seed);
    ~LibraryStandin();
    LibraryStandin(const LibraryStandin&) = delete;
    LibraryStandin& operator=(const LibraryStandin&) = delete;

    bool ok() const { return info_.contains("url"); }
    std::string url() const { return info_["url"]; }
    std::string token(std::size_t i) const { return info_["tokens"][i]; }

private:
    pid_t pid_ = -1;
    json::Json info_ = json::Json::object();
};

}  // namespace corvanta::testing::frame
