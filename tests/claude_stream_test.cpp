// Agent stream lines -> chat messages: the real line shapes of the agent's
// stream-json mode (with many keys this code never reads, in no fixed order).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>

#include "claude_stream.h"
#include "support/support.h"

namespace cp = corvanta::claude_process;
namespace json = corvanta::json;
using corvanta::testing::read_file;

namespace {

// Returns the recorded text without its closing line breaks, as a line reader would hand it over.
// The empty check in the loop is needed because back() may not be called on an empty string.
std::string fixture(const std::string& name) {
    std::string text = read_file(std::string(CORVANTA_FIXTURES_DIR) + "/claude_stream/" + name);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

json::Json parse(const std::string& text) {
    auto v = json::parse_strict(text);
    // EXPECT is used because ASSERT cannot leave a function that returns a value. After a failure
    // the caller gets a null value, so the error result is never dereferenced.
    EXPECT_TRUE(v.ok()) << text;
    return v.ok() ? *v : json::Json();
}

// Takes the same way as a real line: strict parse, typed message, JSON text. Comparing text rather
// than values also fixes the order of the keys.
std::string message_of(const std::string& line) { return json::dump(cp::parse_claude_message(parse(line)).to_json()); }

struct Case {
    const char* what;
    std::string line;      // one agent output line
    std::string expected;  // the message's JSON, keys in their declared order
};

// The first block that decides wins: thinking blocks and text blocks without text are passed over,
// and usage is the fallback when none is left. A result prefers its text, then the error lines if
// it failed, then usage. It counts as failed when is_error is exactly true or the subtype names an
// error, so "yes" beside success is no failure. What fits no shape is passed on raw.
TEST(StreamMessages, RecordedLinesBecomeMessages) {
    // Token counts keep their low 32 bits: 4294967297 is 2^32 + 1 and becomes 1, while 4294967295
    // still fits. Negative numbers, fractions, texts and values beyond 64 bits count as absent,
    // which reads as 0 for input and output and as null for the cache counts. An integer cost of 2
    // is written as 2.0, and a cost given as text is null.
    const std::vector<Case> cases = {
        {"thinking block skipped, then text", fixture("assistant_thinking_then_text.json"),
         R"({"type":"text","content":"I'll create a Blender tool that builds a grid of cubes."})"},
        {"TodoWrite call", fixture("assistant_todowrite.json"),
         R"({"type":"tool_use","name":"TodoWrite","parameters":{"todos":[{"activeForm":"Writing tool.py","content":"Write tool.py","status":"in_progress"},{"activeForm":"Printing tool metadata","content":"Print tool metadata","status":"pending"}]}})"},
        {"ExitPlanMode call", fixture("assistant_exit_plan_mode.json"),
         R"({"type":"tool_use","name":"ExitPlanMode","parameters":{"plan":"## Cube Grid\n\n1. Adds a 4 by 4 grid of cubes.\n2. Spacing of 3 m."}})"},
        {"tool result with text content", fixture("user_tool_result_string.json"),
         R"({"type":"tool_result","tool_name":"toolu_01Hn2kQ9rT5vX8yZ","result":"Todos have been modified successfully. Ensure that you continue to use the todo list to track your progress."})"},
        {"tool result with array content", fixture("user_tool_result_array.json"),
         R"({"type":"tool_result","tool_name":"toolu_01Wr1teT00lPy","result":""})"},
        {"tool metadata embedded in text", fixture("assistant_metadata.json"),
         R"({"type":"tool_metadata","name":"Cube Grid","description":"Adds a 4 by 4 grid of cubes at the 3D cursor.","conclusion":"Run Cube Grid from the Corvanta panel to add the cubes."})"},
        {"result text wins over usage and cost", fixture("result_success.json"),
         R"({"type":"result","content":"The tool is ready.\n\n{\"tool_metadata\": {\"name\": \"Cube Grid\", \"description\": \"Adds a 4 by 4 grid of cubes at the 3D cursor.\", \"conclusion\": \"Run Cube Grid from the Corvanta panel to add the cubes.\"}}","is_error":false})"},
        {"subtype success with is_error true is a failed result", fixture("result_error_flag.json"),
         R"({"type":"result","content":"Not logged in · Please run /login","is_error":true})"},
        {"error subtype without the flag is a failed result",
         R"({"type":"result","subtype":"error_max_turns","result":"Reached max turns: 3","usage":{}})",
         R"({"type":"result","content":"Reached max turns: 3","is_error":true})"},
        {"failed result without text carries its error lines",
         R"({"type":"result","subtype":"error_during_execution","is_error":true,"errors":["boom",7,"again"],"usage":{}})",
         R"({"type":"result","content":"boom\nagain","is_error":true})"},
        {"a flag that is not true is no failure",
         R"({"type":"result","is_error":"yes","subtype":"success","result":"ok"})",
         R"({"type":"result","content":"ok","is_error":false})"},
        {"failed result without text: its error lines", fixture("result_usage_only.json"),
         R"j({"type":"result","content":"Reached maximum number of turns (30)","is_error":true})j"},
        {"result without text: usage, counts out of range, integer cost",
         R"({"type":"result","subtype":"success","total_cost_usd":2,"usage":{"input_tokens":4294967297,"output_tokens":-1,"cache_creation_input_tokens":1.5,"cache_read_input_tokens":"12"}})",
         R"({"type":"usage","input_tokens":1,"output_tokens":0,"cache_write_tokens":null,"cache_read_tokens":null,"total_cost":2.0})"},
        {"assistant without deciding block: usage", fixture("assistant_usage_only.json"),
         R"({"type":"usage","input_tokens":10,"output_tokens":5,"cache_write_tokens":3,"cache_read_tokens":null,"total_cost":null})"},
        {"system line is passed on raw, keys sorted",
         R"({"type":"system","subtype":"init","session_id":"s1","cwd":"/w"})",
         R"({"type":"raw","content":"{\"cwd\":\"/w\",\"session_id\":\"s1\",\"subtype\":\"init\",\"type\":\"system\"}"})"},
        {"no type at all", R"({"b": 1, "a": [true, null]})",
         R"({"type":"raw","content":"{\"a\":[true,null],\"b\":1}"})"},
        {"type that is not text", R"({"type": 7})", R"({"type":"raw","content":"{\"type\":7}"})"},
        {"a bare number", "42", R"({"type":"raw","content":"42"})"},
        {"assistant without message", R"({"type":"assistant"})",
         R"({"type":"raw","content":"{\"type\":\"assistant\"}"})"},
        {"assistant with a usage that is not an object",
         R"({"type":"assistant","message":{"content":[{"type":"thinking","thinking":"x"}],"usage":"n/a"}})",
         R"({"type":"usage","input_tokens":0,"output_tokens":0,"cache_write_tokens":null,"cache_read_tokens":null,"total_cost":null})"},
        {"text block without text is skipped",
         R"({"type":"assistant","message":{"content":[{"type":"text","text":5},{"type":"tool_use","input":{"a":1}}]}})",
         R"({"type":"tool_use","name":"unknown","parameters":{"a":1}})"},
        {"tool_use without input", R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Read"}]}})",
         R"({"type":"tool_use","name":"Read","parameters":null})"},
        {"user message without tool result", R"({"type":"user","message":{"content":[{"type":"text","text":"hi"}]}})",
         R"({"type":"raw","content":"{\"message\":{\"content\":[{\"text\":\"hi\",\"type\":\"text\"}]},\"type\":\"user\"}"})"},
        {"tool result without id", R"({"type":"user","message":{"content":[{"type":"tool_result","content":"ok"}]}})",
         R"({"type":"tool_result","tool_name":"unknown","result":"ok"})"},
        {"counts beyond 64 bits and fractions are absent",
         R"({"type":"assistant","message":{"content":[],"usage":{"input_tokens":18446744073709551616,"output_tokens":4294967295,"cache_read_input_tokens":2.0}}})",
         R"({"type":"usage","input_tokens":0,"output_tokens":4294967295,"cache_write_tokens":null,"cache_read_tokens":null,"total_cost":null})"},
        {"cost that is not a number", R"({"type":"result","usage":{},"total_cost_usd":"0.5"})",
         R"({"type":"usage","input_tokens":0,"output_tokens":0,"cache_write_tokens":null,"cache_read_tokens":null,"total_cost":null})"},
        {"metadata missing description stays text",
         R"({"type":"assistant","message":{"content":[{"type":"text","text":"Done. {\"tool_metadata\": {\"name\": \"X\"}}"}]}})",
         R"({"type":"text","content":"Done. {\"tool_metadata\": {\"name\": \"X\"}}"})"},
        {"metadata without conclusion",
         R"({"type":"assistant","message":{"content":[{"type":"text","text":"Done. {\"tool_metadata\": {\"name\": \"X\", \"description\": \"Y\", \"conclusion\": 3}}"}]}})",
         R"({"type":"tool_metadata","name":"X","description":"Y","conclusion":null})"},
        {"mentions tool_metadata but the only brace comes before",
         R"({"type":"assistant","message":{"content":[{"type":"text","text":"} see tool_metadata {"}]}})",
         R"({"type":"text","content":"} see tool_metadata {"})"},
    };
    // All cases are run even after a failure, and the description identifies the one that went
    // wrong.
    for (const auto& c : cases) EXPECT_EQ(message_of(c.line), c.expected) << c.what;
}

TEST(StreamMessages, WholeRealRunOfTheAgentWithoutLogin) {
    // Recorded from the agent package itself: BYOK, no key, no network.
    std::istringstream in(read_file(std::string(CORVANTA_FIXTURES_DIR) + "/claude_stream/real_not_logged_in.jsonl"));
    std::vector<std::string> types;
    std::string line;
    // getline gives no extra empty line for a final line break, so each line read here has to be
    // valid JSON.
    while (std::getline(in, line)) {
        auto v = parse(line);
        types.push_back(cp::parse_claude_message(v).type());
        // The id has to be found in every line of the run, whatever message the line turns into.
        EXPECT_TRUE(cp::extract_session_id(v).has_value());
    }
    EXPECT_EQ(types, (std::vector<std::string>{"raw", "text", "result"}));
}

TEST(StreamMessages, SessionIdLookupOrder) {
    struct IdCase {
        const char* line;
        std::optional<std::string> id;
    };
    // Each of the first four rows offers two places and shows which one wins: the top level before
    // the message, metadata before the conversation, the conversation before the line's own id. In
    // the first row the top-level value is a number and is passed over. The own id counts for the
    // type "session_started" alone, not for "session_start".
    const std::vector<IdCase> cases = {
        {R"({"session_id": 5, "message": {"session_id": "from-message"}})", "from-message"},
        {R"({"session_id": "top", "message": {"session_id": "inner"}})", "top"},
        {R"({"metadata": {"session_id": "meta"}, "conversation": {"id": "conv"}})", "meta"},
        {R"({"conversation": {"id": "conv"}, "type": "session_started", "id": "own"})", "conv"},
        {R"({"type": "session_started", "id": "own"})", "own"},
        {R"({"type": "session_start", "id": "own"})", std::nullopt},
        {R"({"message": "not an object"})", std::nullopt},
        {R"([1, 2])", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(cp::extract_session_id(parse(c.line)), c.id) << c.line;
    EXPECT_EQ(cp::extract_session_id(parse(fixture("system_init.json"))), "4f1c2a9e-7b3d-4e8a-9c61-2d5e8f0a1b37");
}

TEST(StreamMessages, TopLevelAndEmbeddedToolMetadata) {
    // Unknown keys are ignored, and a missing conclusion is an empty optional instead of a reason
    // to refuse the object.
    EXPECT_EQ(cp::extract_tool_metadata(parse(R"({"tool_metadata": {"name": "A", "description": "B", "extra": 1}})")),
              (cp::ToolMetadata{"A", "B", std::nullopt}));
    // Name and description must both be text; a number in either place refuses the whole object.
    // By contrast, a conclusion of the wrong type is merely dropped.
    EXPECT_FALSE(cp::extract_tool_metadata(parse(R"({"tool_metadata": {"name": "A", "description": 2}})")));
    EXPECT_FALSE(cp::extract_tool_metadata(parse(R"({"tool_metadata": "A"})")));
    // An array that contains the word is not an object with that key, so the lookup has to check
    // the type first.
    EXPECT_FALSE(cp::extract_tool_metadata(parse(R"(["tool_metadata"])")));

    // A non-JSON output line that embeds the object.
    EXPECT_EQ(cp::extract_embedded_metadata(
                  R"(Here: {"tool_metadata": {"name": "N", "description": "D", "conclusion": "C"}} done)"),
              (cp::ToolMetadata{"N", "D", "C"}));
    // Duplicate keys make the object unreadable.
    EXPECT_FALSE(cp::extract_embedded_metadata(R"({"tool_metadata": {"name": "N", "name": "M", "description": "D"}})"));
    // The braces must enclose one JSON value.
    EXPECT_FALSE(cp::extract_embedded_metadata(R"({"tool_metadata": {"name": "N"}} and {x})"));
    // A name and a description are not enough by themselves: without the tool_metadata key around
    // them the object could be anything.
    EXPECT_FALSE(cp::extract_embedded_metadata(R"({"name": "N", "description": "D"})"));
}

TEST(StreamMessages, MetadataInANonJsonLineIsSentAsItsOwnMessage) {
    corvanta::testing::TestApp t;
    // The return value tells whether a message was sent. This line starts with ordinary text, so
    // it is not JSON as a whole and the object has to be cut out of it.
    EXPECT_TRUE(cp::try_extract_metadata_from_line(
        R"(Saved. {"tool_metadata": {"name": "Wall Tagger", "description": "Tags walls."}})", *t.app));
    EXPECT_FALSE(cp::try_extract_metadata_from_line("tool_metadata will follow", *t.app));
    EXPECT_FALSE(cp::try_extract_metadata_from_line("", *t.app));
    const auto events = t.sink->events();
    // Three lines were tried and one event came out: a mere mention of the word and an empty line
    // send nothing.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event, "claude:stream");
    // The conclusion is present as null rather than left out, so a receiver can count on the key.
    EXPECT_EQ(events[0].payload, (json::Json{{"type", "tool_metadata"},
                                             {"name", "Wall Tagger"},
                                             {"description", "Tags walls."},
                                             {"conclusion", nullptr}}));
}

TEST(StreamMessages, JsonFormsOfTheRunnerVariants) {
    EXPECT_EQ(json::dump(cp::ClaudeStreamMessage{cp::msg::Error{"boom"}}.to_json()),
              R"({"type":"error","message":"boom"})");
    // The second value, the workspace, goes out under the key project_id.
    EXPECT_EQ(json::dump(cp::ClaudeStreamMessage{cp::msg::SessionInfo{"s", "w"}}.to_json()),
              R"({"type":"session_info","session_id":"s","project_id":"w"})");
    EXPECT_EQ(json::dump(cp::ClaudeStreamMessage{cp::msg::Raw{""}}.to_json()), R"({"type":"raw","content":""})");
    // A default Usage has zero counts and empty optionals, so the cost is the one value set here.
    // JSON has no form for infinity, and null is expected in its place.
    cp::msg::Usage not_finite;
    not_finite.total_cost = std::numeric_limits<double>::infinity();
    EXPECT_EQ(
        json::dump(cp::ClaudeStreamMessage{not_finite}.to_json()),
        R"({"type":"usage","input_tokens":0,"output_tokens":0,"cache_write_tokens":null,"cache_read_tokens":null,"total_cost":null})");
}

}  // namespace

namespace {

// An agent line that the parser turns into the recorded payload: the recorded
// runs keep the messages, not the lines they came from.
std::optional<std::string> line_of(const json::Json& m) {
    // A payload without a type reads as "" here and ends in the last branch, which returns
    // nothing.
    const std::string type = m.value("type", "");
    json::Json line;
    if (type == "raw") return m["content"].get<std::string>();  // the agent's line itself
    if (type == "text") {
        // The braces matter: the extra level around the block makes content an array with one
        // object in it, which is the shape the parser walks through. One level less would give a
        // plain object.
        line = {{"type", "assistant"}, {"message", {{"content", {{{"type", "text"}, {"text", m["content"]}}}}}}};
    } else if (type == "tool_use") {
        line = {{"type", "assistant"},
                {"message", {{"content", {{{"type", "tool_use"}, {"name", m["name"]}, {"input", m["parameters"]}}}}}}};
    } else if (type == "tool_result") {
        // The message's tool_name holds the id of the call, not the name of a tool, so it goes
        // back into tool_use_id.
        line = {
            {"type", "user"},
            {"message",
             {{"content", {{{"type", "tool_result"}, {"tool_use_id", m["tool_name"]}, {"content", m["result"]}}}}}}};
    } else if (type == "result") {
        // A recorded result may lack is_error; it then counts as false, in step with the default
        // that the comparison below fills in.
        line = {{"type", "result"}, {"result", m["content"]}, {"is_error", m.value("is_error", false)}};
    } else if (type == "usage") {
        // The agent uses other names than the message does: cache_write_tokens comes from
        // cache_creation_input_tokens, and cache_read_tokens from cache_read_input_tokens. A null
        // count is left out of the line, which the parser reads back as null.
        json::Json usage = {{"input_tokens", m["input_tokens"]}, {"output_tokens", m["output_tokens"]}};
        if (!m["cache_write_tokens"].is_null()) usage["cache_creation_input_tokens"] = m["cache_write_tokens"];
        if (!m["cache_read_tokens"].is_null()) usage["cache_read_input_tokens"] = m["cache_read_tokens"];
        // The cost decides the kind of line. total_cost_usd is read from a result line, so usage
        // with a cost must come from one; usage without a cost is rebuilt as an assistant line
        // that has no content to decide on.
        line = m["total_cost"].is_null()
                   ? json::Json{{"type", "assistant"}, {"message", {{"usage", usage}}}}
                   : json::Json{{"type", "result"}, {"usage", usage}, {"total_cost_usd", m["total_cost"]}};
    } else if (type == "tool_metadata") {
        // The object is written as JSON text inside a text block, so the rebuilt line goes through
        // the same search for embedded metadata as a real one. A null conclusion is left out and
        // comes back as null.
        json::Json meta = {{"name", m["name"]}, {"description", m["description"]}};
        if (!m["conclusion"].is_null()) meta["conclusion"] = m["conclusion"];
        line = {{"type", "assistant"},
                {"message",
                 {{"content", {{{"type", "text"}, {"text", json::dump(json::Json{{"tool_metadata", meta}})}}}}}}};
    } else {
        return std::nullopt;  // made by the runner, not parsed from a line
    }
    return json::dump(line);
}

// The message the runner makes itself, from the recorded payload.
std::optional<cp::ClaudeStreamMessage> runner_message(const json::Json& m) {
    // An empty result means that the message came from an agent line, and the caller then turns to
    // line_of. The two functions divide the types between them, so a type that neither knows fails
    // the test.
    const std::string type = m.value("type", "");
    if (type == "error") return cp::ClaudeStreamMessage{cp::msg::Error{m["message"]}};
    if (type == "session_info") return cp::ClaudeStreamMessage{cp::msg::SessionInfo{m["session_id"], m["project_id"]}};
    return std::nullopt;
}

}  // namespace

// The reader writes each message's JSON text directly: over every message of
// the recorded runs, that text is the one the JSON value gave, and it reads
// back as the recorded payload.
TEST(StreamMessages, DirectTextIsTheValuesTextForEveryRecordedMessage) {
    // Counts the messages that were really compared. Without the check at the end, a folder with
    // no stream events would let the test pass.
    std::size_t compared = 0;
    for (const auto& entry : std::filesystem::directory_iterator(std::string(CORVANTA_FIXTURES_DIR) + "/chat_runs")) {
        std::istringstream in(read_file(entry.path().string()));
        std::string record;
        while (std::getline(in, record)) {
            const json::Json event = parse(record);
            // The recordings also hold other events, and a record without an event name reads as
            // "" here and is skipped too.
            if (event.value("event", "") != "claude:stream") continue;
            const json::Json& payload = event["payload"];
            // Asked first, because line_of has no line for the messages that the runner makes
            // itself.
            std::optional<cp::ClaudeStreamMessage> message = runner_message(payload);
            if (!message) {
                auto line = line_of(payload);
                ASSERT_TRUE(line) << entry.path().filename() << ": " << record;
                message = cp::parse_claude_message(parse(*line));
                // The parser writes a raw message from the parsed value with its keys sorted, but
                // the recording holds the agent's line as it came. The message is therefore built
                // again from the line itself. Since the line was parsed just above, a recorded raw
                // line must also be valid JSON.
                if (message->get<cp::msg::Raw>()) message = cp::ClaudeStreamMessage{cp::msg::Raw{*line}};
            }
            const std::string text = message->to_json_text();
            // First the two ways of writing must agree byte for byte; then the text is read back
            // and compared with the recording as a value. The second check would catch a mistake
            // that both writers share.
            EXPECT_EQ(text, json::dump(message->to_json())) << entry.path().filename() << ": " << record;
            json::Json want = payload;
            // Changes a copy, so the recorded payload stays as it was read.
            if (want["type"] == "result" && !want.contains("is_error")) want["is_error"] = false;  // written by hand
            EXPECT_EQ(parse(text), want) << entry.path().filename() << ": " << record;
            ++compared;
        }
    }
    // The bound is well above zero so that losing most of the recordings is noticed, not just
    // losing all of them.
    EXPECT_GT(compared, 50u);
}

TEST(StreamMessages, DirectTextOfEdgeValues) {
    // Holds the bytes 1 to 127, and with them the quote, the backslash and the control characters
    // that JSON must escape. Zero is tested separately below, in a string built with its length of
    // 12, because a plain literal would end at that byte.
    std::string every_byte;
    for (int c = 1; c < 0x80; ++c) every_byte += static_cast<char>(c);
    // The values are ones where two writers easily differ: a byte that is not valid UTF-8, the
    // largest 32-bit count, and 0.1 + 0.2, which needs 17 digits to read back the same. 2.0 must
    // look alike in both, infinity has no JSON form, and the tool parameters are nested, with keys
    // out of order.
    const std::vector<cp::ClaudeStreamMessage> cases = {
        cp::ClaudeStreamMessage{cp::msg::Text{every_byte + "é 漢 😀"}},
        cp::ClaudeStreamMessage{cp::msg::Text{std::string("nul \0 inside", 12)}},
        cp::ClaudeStreamMessage{cp::msg::Raw{"bad \xff utf-8"}},
        cp::ClaudeStreamMessage{cp::msg::Result{"", true}},
        cp::ClaudeStreamMessage{cp::msg::Usage{4294967295u, 0, 7, std::nullopt, 0.1 + 0.2}},
        cp::ClaudeStreamMessage{cp::msg::Usage{1, 2, std::nullopt, 0, std::numeric_limits<double>::infinity()}},
        cp::ClaudeStreamMessage{cp::msg::Usage{1, 2, std::nullopt, std::nullopt, 2.0}},
        cp::ClaudeStreamMessage{
            cp::msg::ToolUse{"Write", parse(R"({"z":1,"a":[true,null,{"k":"\u0001"}],"m":1.5e300})")}},
        cp::ClaudeStreamMessage{cp::msg::ToolUse{"none", json::Json(nullptr)}},
        cp::ClaudeStreamMessage{cp::msg::Metadata{"N", "D\n\"q\"", std::nullopt}},
        cp::ClaudeStreamMessage{cp::msg::Metadata{"N", "D", "C\\"}},
        cp::ClaudeStreamMessage{cp::msg::ToolResult{"toolu_1", "\t\b\f\r"}},
    };
    // The expected text comes from to_json, not from a literal, so this fixes the agreement of the
    // two writers. A change to the output of one has to be made in the other as well.
    for (const auto& m : cases) EXPECT_EQ(m.to_json_text(), json::dump(m.to_json()));
}
