#!/usr/bin/env bash
# Installs the real agent package once into a cache folder outside the
# repository, for the tests that run the real program. Reuses an installation
# that already answers --version. Never fails the test run: when the registry
# cannot be reached or the install fails, it says so and the tests that need
# the package skip.
#
#   tests/support/install_claude_code.sh [prefix]
#
# The prefix defaults to $CORVANTA_CLAUDE_CODE_PREFIX, else
# /var/cache/corvanta-test/claude-code; the tests read the same variable.
set -u

prefix="${1:-${CORVANTA_CLAUDE_CODE_PREFIX:-/var/cache/corvanta-test/claude-code}}"
package="@anthropic-ai/claude-code"

if [ -x "$prefix/bin/claude" ] && timeout 20 "$prefix/bin/claude" --version >/dev/null 2>&1; then
    echo "install_claude_code: $package already present in $prefix"
    exit 0
fi

if ! command -v npm >/dev/null 2>&1; then
    echo "install_claude_code: npm not found; tests of the real agent package will skip"
    exit 0
fi

if ! timeout 30 npm view "$package" version >/dev/null 2>&1; then
    echo "install_claude_code: package registry unreachable; tests of the real agent package will skip"
    exit 0
fi

mkdir -p "$prefix"
# A private npm cache beside the prefix keeps the user's own cache untouched.
if ! timeout 900 npm install --global --prefix "$prefix" --cache "$prefix/.npm-cache" \
        --no-audit --no-fund --loglevel=error "$package"; then
    echo "install_claude_code: npm install of $package failed; tests of the real agent package will skip"
    exit 0
fi

if timeout 20 "$prefix/bin/claude" --version >/dev/null 2>&1; then
    echo "install_claude_code: installed $package into $prefix ($("$prefix/bin/claude" --version 2>/dev/null | head -n 1))"
else
    echo "install_claude_code: $package installed into $prefix but does not answer --version; tests will skip"
fi
exit 0
