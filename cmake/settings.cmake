# Deployment settings baked into the build. Each can be overridden with -D.
set(CORVANTA_VERSION "${PROJECT_VERSION}")
set(CORVANTA_DEFAULT_API_BASE_URL "https://api.corvanta.app" CACHE STRING "cloud service base address")
set(CORVANTA_DEFAULT_UPDATE_ENDPOINT "https://updates.corvanta.app/latest.json" CACHE STRING "update manifest address")
set(CORVANTA_DEFAULT_COGNITO_USER_POOL_ID "us-east-1_Cv7Qm2Xa9" CACHE STRING "identity user pool id")
set(CORVANTA_DEFAULT_COGNITO_CLIENT_ID "3k9v2m7q1x5c8n4b6z0r2t7y1u" CACHE STRING "identity app client id")
set(CORVANTA_DEFAULT_COGNITO_DOMAIN "https://corvanta-auth.auth.us-east-1.amazoncognito.com" CACHE STRING "hosted login base address")
set(CORVANTA_CLAUDE_DOCS_URL "https://corvanta.app/docs/getting-started/first-tool#prerequisites" CACHE STRING "getting-started page (prerequisites) named when the agent is missing")
set(CORVANTA_CLAUDE_INSTALL_SCRIPT_URL "https://claude.ai/install.sh" CACHE STRING "agent install script")
set(CORVANTA_UPDATER_PUBKEY "" CACHE STRING "minisign public key (base64 line) for updates")

configure_file(${CMAKE_CURRENT_SOURCE_DIR}/cmake/build_settings.h.in
  ${CMAKE_CURRENT_BINARY_DIR}/generated/build_settings.h @ONLY)
