// Pages the settings window opens in the system browser.
export const HELP_CENTER_URL = "https://corvanta.app/help";
export const TERMS_URL = "https://corvanta.app/terms";
export const PRIVACY_URL = "https://corvanta.app/privacy";
export const AGENT_QUICKSTART_URL = "https://docs.anthropic.com/en/docs/claude-code/quickstart";
