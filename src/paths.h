// Where things live on disk. Every module asks this provider; tests point its
// root folders at temp folders.
#pragma once

#include <filesystem>

namespace corvanta {

namespace fs = std::filesystem;

struct Paths {
    fs::path home;             // the user's home folder
    fs::path data_dir;         // application data folder (store file, workspaces)
    fs::path log_dir;          // application log folder
    fs::path resource_dir;     // shipped resources: prompts/, loaders/
    fs::path temp_dir;         // temporary folder
    fs::path user_data_dir;    // the platform's per-user data folder ($XDG_DATA_HOME)
    fs::path user_config_dir;  // the per-user configuration folder ($XDG_CONFIG_HOME)

    // Linux layout: data in $XDG_DATA_HOME/com.corvanta, logs in its logs/,
    // resources beside the executable, temp from TMPDIR; $XDG_CONFIG_HOME
    // (default ~/.config) is where Blender keeps its per-user folders.
    static Paths from_environment(const fs::path& executable_dir);

    fs::path store_file() const { return data_dir / ".corvanta-store.json"; }
    fs::path workspaces_root() const { return data_dir / "workspaces"; }
    fs::path webview_data_dir() const { return data_dir / "webview"; }           // the web view's own data
    fs::path instance_lock_file() const { return data_dir / ".instance.lock"; }  // the single-instance lock
    fs::path prompts_dir() const { return resource_dir / "prompts"; }
    fs::path loaders_dir() const { return resource_dir / "loaders"; }
};

inline constexpr const char* kAppIdentifier = "com.corvanta";
inline constexpr const char* kStoreFileName = ".corvanta-store.json";

}  // namespace corvanta
