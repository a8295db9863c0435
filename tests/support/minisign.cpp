/*
 * Builds argument lists for the minisign tool and reads back the files it writes, with one shared
 * runner that turns a failed run into an exception before those files are read.
 */
#include "support/minisign.h"

#include <stdexcept>

#include "support/support.h"
#include "util/process.h"

namespace corvanta::testing {

namespace {

void run_minisign(std::vector<std::string> args) {
    process::Spec spec;
    spec.program = "minisign";
    spec.args = std::move(args);
    auto out = process::run(spec, std::chrono::seconds(30));
    if (!out.ok()) throw std::runtime_error("minisign: " + out.error());
    if (!out->success()) throw std::runtime_error("minisign failed: " + out->err);
}

}  // namespace

MinisignKey make_minisign_key(const std::filesystem::path& dir, const std::string& name) {
    MinisignKey key;
    key.public_file = dir / (name + ".pub");
    key.secret_file = dir / (name + ".key");
    // -W leaves the secret key without a password, so no prompt waits for input, and -f overwrites
    // an existing pair of the same name.
    run_minisign({"-G", "-W", "-f", "-p", key.public_file.string(), "-s", key.secret_file.string()});
    key.public_text = read_file(key.public_file);
    auto nl = key.public_text.find('\n');
    // Skips the comment line above the key. Without a newline nl is npos, nl + 1 wraps to 0 and
    // the whole text is kept.
    key.public_line = key.public_text.substr(nl + 1);
    while (!key.public_line.empty() && (key.public_line.back() == '\n' || key.public_line.back() == '\r'))
        key.public_line.pop_back();
    return key;
}

std::string minisign_sign(const MinisignKey& key, const std::filesystem::path& file, bool legacy,
                          const std::string& trusted_comment) {
    // The signature lands beside the signed file: a.bin gives a.bin.minisig.
    std::filesystem::path sig = file.string() + ".minisig";
    std::vector<std::string> args = {"-S", "-s", key.secret_file.string(), "-m", file.string(), "-x", sig.string()};
    if (legacy) args.push_back("-l");
    if (!trusted_comment.empty()) {
        args.push_back("-t");
        args.push_back(trusted_comment);
    }
    run_minisign(args);
    return read_file(sig);
}

}  // namespace corvanta::testing
