#!/usr/bin/env bash
# Records again the agent runs that the chat's tests fold
# (tests/fixtures/chat_runs/{build_run,plan_run,execute_plan_run,not_logged_in_run,refused_key_run,answer_only_run}.jsonl):
# the real agent program of the test set-up, run offline against the loopback
# stand-in of the model API, and the core's parser, as the real-agent tests of
# tests/claude_process_test.cpp run them. Needs a built tree (build/).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/test-setup.sh"
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
CORVANTA_RECORD_CHAT_RUNS="$out" "$root/build/tests/claude_process_test" \
  --gtest_filter='RealAgentTest.BuildAndPlanRunsOfferTheToolsTheChatFolds:RealAgentTest.WithoutLoginAnswersNotLoggedInAndEnds:RealAgentTest.RefusedKeyIsRetriedThenEndsInAFailedResult:RealAgentTest.AnswerOnlyRunLeavesTheSavedToolAsItWas'
for name in build_run plan_run execute_plan_run not_logged_in_run refused_key_run answer_only_run; do
  [[ -s "$out/$name.jsonl" ]] || { echo "record-chat-runs: $name was not recorded (is the agent installed?)" >&2; exit 1; }
  cp "$out/$name.jsonl" "$root/tests/fixtures/chat_runs/$name.jsonl"
done
echo "record-chat-runs: recorded into tests/fixtures/chat_runs/"
