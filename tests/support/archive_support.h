// Archives on disk for the suites that read them back with other programs:
// writing an archive's bytes and running python3 or unzip over it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "util/process.h"

namespace corvanta::testing {

// Runs a program (60 s at most); a failure to start fails the test.
corvanta::process::Output run_program(const std::string& program, std::vector<std::string> args);

void write_bytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);

}  // namespace corvanta::testing
