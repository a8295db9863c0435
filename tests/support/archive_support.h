// Archives on disk for the suites that read them back with other programs
// (writing an archive's bytes, running python3 or unzip over it, python's
// zipfile's view of one), and what the archive suites compare: a folder's
// files, an unnamed file's bytes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/support.h"
#include "util/files.h"
#include "util/process.h"

namespace corvanta::testing {

// Runs a program (60 s at most); a failure to start fails the test.
corvanta::process::Output run_program(const std::string& program, std::vector<std::string> args);

void write_bytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);
std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path);

// The archive as python's zipfile sees it: {"bad": the first entry whose CRC
// fails or null, "entries": [{name, method, date, mode, system, flags, extra,
// data (hex)}, ...]}. Written to and run in dir.
nlohmann::json inspect(const TempDir& dir, const std::vector<std::uint8_t>& archive);
std::vector<std::string> entry_names(const nlohmann::json& listing);

// Every regular file under root (relative path -> content); links and
// folders are listed with a marker so that a stray one shows up.
std::map<std::string, std::string> tree(const std::filesystem::path& root);

mode_t umask_now();

// The bytes in an unnamed file, as the bridge leaves a large body.
files::FileBytes bytes_in_file(const std::vector<std::uint8_t>& data);
std::vector<std::uint8_t> file_content(const files::FileBytes& file);

}  // namespace corvanta::testing
