#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "lib.h"

using namespace corvanta;

// Every command the pages may call, and the five that run on the main thread.
TEST(CommandTable, AllCommandsRouteAndOnlyTheFiveAreSynchronous) {
    const std::set<std::string> expected = {
        // shell
        "get_api_base_url", "log_to_terminal", "open_settings_window", "sync_config_to_store",
        // tool workspace and versions
        "check_git_initialized", "check_git_installed", "create_tool_metadata", "create_tool_workspace",
        "create_workspace", "delete_tool", "delete_tool_metadata", "delete_workspace", "duplicate_tool",
        "extract_tool_zip", "get_tool_versions", "get_workspace", "get_workspace_path", "has_unsaved_changes",
        "init_git_repository", "install_portable_git", "list_workspaces", "load_all_tool_metadata", "load_all_tools",
        "load_software_tools", "load_tool_code_new", "load_tool_metadata", "load_tools", "migrate_existing_tool",
        "open_folder_native", "read_workspace_tool", "rollback_to_version", "save_tool", "save_tool_code_new",
        "save_tool_version", "set_workspace_enabled", "update_tool_metadata", "update_workspace", "zip_tool_files",
        // agent
        "cancel_claude_execution", "check_claude_authenticated", "check_claude_installed", "continue_claude_code",
        "continue_claude_planning", "continue_claude_with_mode_switch", "delete_claude_session",
        "execute_claude_code", "execute_claude_planning", "generate_bedrock_token", "get_claude_binary_path",
        "get_claude_session", "get_current_claude_mode", "get_last_claude_session", "get_or_generate_bedrock_token",
        "install_claude_code", "list_claude_installations", "save_claude_session", "set_claude_binary_path",
        "set_claude_mode_command", "update_claude_session_last_used",
        // loaders
        "check_loader_versions", "get_loader_path", "get_loader_status", "install_loader", "uninstall_loader",
        // account, analytics, updates
        "check_for_updates", "decode_user_from_token", "download_and_install_update", "get_analytics_state",
        "handle_auth_callback", "is_first_run", "logout", "refresh_access_token", "restart_app",
        "send_analytics_event", "set_analytics_consent", "set_analytics_state", "start_login",
        "update_auth_token_in_store", "update_user_profile",
    };
    ASSERT_EQ(expected.size(), 79u);
    auto d = build_dispatcher();
    auto names = d->names();
    std::set<std::string> registered(names.begin(), names.end());
    std::vector<std::string> missing, extra;
    std::set_difference(expected.begin(), expected.end(), registered.begin(), registered.end(),
                        std::back_inserter(missing));
    std::set_difference(registered.begin(), registered.end(), expected.begin(), expected.end(),
                        std::back_inserter(extra));
    EXPECT_TRUE(missing.empty()) << "missing: " << ::testing::PrintToString(missing);
    EXPECT_TRUE(extra.empty()) << "extra: " << ::testing::PrintToString(extra);

    const std::set<std::string> sync = {"get_api_base_url", "log_to_terminal", "check_claude_authenticated",
                                        "get_loader_status", "check_loader_versions"};
    for (const auto& name : registered) EXPECT_EQ(d->is_sync(name), sync.count(name) == 1) << name;
}
