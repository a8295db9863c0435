#include "support/archive_support.h"

#include <gtest/gtest.h>

#include <chrono>

#include "support/support.h"

namespace corvanta::testing {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

corvanta::process::Output run_program(const std::string& program, std::vector<std::string> args) {
    corvanta::process::Spec spec;
    spec.program = program;
    spec.args = std::move(args);
    auto out = corvanta::process::run(spec, std::chrono::seconds(60));
    EXPECT_TRUE(out.ok()) << program << ": " << (out.ok() ? "" : out.error());
    return out.ok() ? *out : corvanta::process::Output{};
}

void write_bytes(const fs::path& path, const Bytes& bytes) {
    write_file(path, std::string(bytes.begin(), bytes.end()));
}

}  // namespace corvanta::testing
