#include "paths.h"

#include <pwd.h>
#include <unistd.h>
#include <cstdlib>

namespace corvanta {

namespace {

fs::path env_path(const char* name) {
    const char* v = std::getenv(name);
    return (v && *v) ? fs::path(v) : fs::path();
}

fs::path home_folder() {
    if (auto h = env_path("HOME"); !h.empty()) return h;
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return fs::path("/");
}

}  // namespace

Paths Paths::from_environment(const fs::path& executable_dir) {
    Paths p;
    p.home = home_folder();
    p.user_data_dir = env_path("XDG_DATA_HOME");
    if (p.user_data_dir.empty() || p.user_data_dir.is_relative()) p.user_data_dir = p.home / ".local" / "share";
    p.user_config_dir = env_path("XDG_CONFIG_HOME");
    if (p.user_config_dir.empty() || p.user_config_dir.is_relative()) p.user_config_dir = p.home / ".config";
    p.data_dir = p.user_data_dir / kAppIdentifier;
    p.log_dir = p.data_dir / "logs";
    p.resource_dir = executable_dir;
    p.temp_dir = env_path("TMPDIR");
    if (p.temp_dir.empty()) p.temp_dir = "/tmp";
    return p;
}

}  // namespace corvanta
