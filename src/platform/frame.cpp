#include "platform/frame.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <future>
#include <sstream>

#include "logger.h"
#include "platform/services.h"
#include "util/text.h"

namespace corvanta::platform {

using json::Json;

namespace {

constexpr const char* kAppScheme = "corvanta-app";
constexpr const char* kAssetScheme = "asset";
// How long the pages' evaluations of one flush are waited for before the next
// flush goes ahead regardless (a page held by a modal dialog or a long script).
constexpr std::chrono::milliseconds kEvaluationWait{100};
// The size of one batch evaluation: below it the web engine passes the
// script inline; above, through shared memory, which its pages were seen to
// lose or be ended over when many came at once. An event larger than this
// still goes, alone.
constexpr std::size_t kBatchBytes = 3000;

std::string origin_of(const std::string& url) {
    auto scheme_end = url.find("://");
    if (scheme_end == std::string::npos) return {};
    auto path_start = url.find('/', scheme_end + 3);
    return path_start == std::string::npos ? url : url.substr(0, path_start);
}

// The end of the JSON string token that starts at i (the index of its
// closing quote), or npos.
std::size_t string_token_end(std::string_view body, std::size_t i) {
    if (i >= body.size() || body[i] != '"') return std::string::npos;
    for (std::size_t j = i + 1; j < body.size(); ++j) {
        if (body[j] == '\\') {
            ++j;
            continue;
        }
        if (body[j] == '"') return j;
    }
    return std::string::npos;
}

// Reads the JSON string token at i and moves i past it.
bool read_string_token(std::string_view body, std::size_t& i, std::string& out) {
    std::size_t end = string_token_end(body, i);
    if (end == std::string::npos) return false;
    // A command's name and a page's address are printable ASCII without
    // escapes: taken as they stand, which is what parsing them would give.
    const std::string_view inner = body.substr(i + 1, end - i - 1);
    if (std::all_of(inner.begin(), inner.end(), [](char c) { return c >= 0x20 && c < 0x7f && c != '\\'; })) {
        out.assign(inner);
        i = end + 1;
        return true;
    }
    auto value = json::parse_strict(body.substr(i, end - i + 1));
    if (!value.ok() || !value->is_string()) return false;
    out = value->get<std::string>();
    i = end + 1;
    return true;
}

// How every message of the shim begins; empty without a key, which refuses all.
std::string message_head(const std::string& key) {
    return key.empty() ? std::string() : "{\"key\":" + json::dump(json::Json(key)) + ",\"href\":";
}

// Splits the shim's message {"key":..,"href":..,"cmd":..,"args":...} without
// building a tree of the arguments, so byte arrays keep their fast path. href
// is the address of the document that sent it. head is message_head(key),
// made once per frame.
bool split_message(std::string_view body, const std::string& head, std::string& href, bool& awaited, std::string& cmd,
                   std::string_view& args_text) {
    if (head.empty() || !body.starts_with(head)) return false;
    std::size_t i = head.size();
    if (!read_string_token(body, i, href)) return false;
    static const std::string unawaited = ",\"awaited\":false";
    awaited = !body.substr(i).starts_with(unawaited);
    if (!awaited) i += unawaited.size();
    static const std::string cmd_key = ",\"cmd\":";
    if (body.substr(i).compare(0, cmd_key.size(), cmd_key) != 0) return false;
    i += cmd_key.size();
    if (!read_string_token(body, i, cmd)) return false;
    static const std::string mid = ",\"args\":";
    if (body.substr(i).compare(0, mid.size(), mid) != 0 || body.back() != '}') return false;
    std::size_t start = i + mid.size();
    if (start > body.size() - 1) return false;
    args_text = body.substr(start, body.size() - 1 - start);
    return true;
}

std::string url_decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && std::isxdigit((unsigned char)s[i + 1]) &&
            std::isxdigit((unsigned char)s[i + 2])) {
            out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

bool is_image_name(const std::string& path) {
    auto mime = mime_type_for(path);
    return mime.rfind("image/", 0) == 0 && mime != "image/svg+xml";
}

}  // namespace

std::string not_supported_text(std::string_view key) {
    return std::string(key) + " is not supported by this application";
}

std::string ok_envelope(std::string value_json) {
    // In place: a large answer (an archive) leaves room for these few bytes.
    value_json.insert(0, "{\"ok\":");
    value_json += '}';
    return value_json;
}

std::string err_envelope(std::string_view text) {
    return "{\"err\":" + json::dump(Json(json::sanitize_utf8(text))) + "}";
}

Frame::Frame(App& app, Dispatcher& dispatcher, std::shared_ptr<const PackagedContext> context, FrameOptions options,
             std::unique_ptr<Backend> backend)
    : app_(app),
      dispatcher_(dispatcher),
      context_(std::move(context)),
      options_(std::move(options)),
      backend_(std::move(backend)),
      runtime_(make_thread_runtime()),
      main_thread_(std::this_thread::get_id()),
      message_head_(message_head(options_.bridge_key)) {}

Frame::~Frame() = default;

void Frame::add_plugin(Plugin plugin) {
    plugin_order_.push_back(plugin.group);
    plugins_[plugin.group] = std::move(plugin);
}

std::vector<std::string> Frame::plugin_commands() const {
    std::vector<std::string> out;
    for (const auto& [group, plugin] : plugins_)
        for (const auto& [command, _] : plugin.commands) out.push_back("plugin:" + group + "|" + command);
    return out;
}

int Frame::run() {
    std::vector<char*> argv;
    for (auto& a : options_.argv) argv.push_back(a.data());
    argv.push_back(nullptr);
    return backend_->run(*this, static_cast<int>(options_.argv.size()), argv.data());
}

void Frame::spawn(std::function<void()> task) {
    // The task is copied first: a refused spawn must still have it to run.
    Status started = runtime_->spawn(task);
    if (started.ok()) return;
    logger::error(logger::kLibTarget, "Failed to start a service task, running it in place: " + started.error());
    task();
}

void Frame::stop_tasks(std::chrono::milliseconds wait) { runtime_->stop(wait); }

bool Frame::on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

Status Frame::on_main(std::function<Status()> work) {
    if (on_main_thread()) return work();
    auto promise = std::make_shared<std::promise<Status>>();
    auto future = promise->get_future();
    backend_->post([promise, work = std::move(work)] { promise->set_value(work()); });
    return future.get();
}

std::string Frame::app_origin() const {
    if (!options_.dev_url.empty()) return origin_of(options_.dev_url);
    return std::string(kAppScheme) + "://localhost";
}

std::string Frame::page_url(const std::string& page) const {
    if (!options_.dev_url.empty()) {
        std::string base = options_.dev_url;
        while (!base.empty() && base.back() == '/') base.pop_back();
        return base + "/" + page;
    }
    return app_origin() + "/" + page;
}

void Frame::allow_picked_image(const std::string& path) {
    std::error_code ec;
    auto canonical = fs::canonical(path, ec);
    if (ec || !is_image_name(canonical.string())) return;
    std::lock_guard lock(picked_mutex_);
    picked_images_.insert(canonical.string());
}

bool Frame::is_picked_image(const std::string& path) const {
    std::error_code ec;
    auto canonical = fs::canonical(path, ec);
    if (ec) return false;
    std::lock_guard lock(picked_mutex_);
    return picked_images_.count(canonical.string()) > 0;
}

// ---------------------------------------------------------------- events

Status Frame::emit(std::string_view event, const Json& payload) {
    deliver_event(std::nullopt, std::string(event), json::dump(payload));
    return {};
}

Status Frame::emit(std::string_view event, const json::OJson& payload) {
    deliver_event(std::nullopt, std::string(event), json::dump(payload));
    return {};
}

Status Frame::emit_json_text(std::string_view event, std::string payload_json) {
    deliver_event(std::nullopt, std::string(event), std::move(payload_json));
    return {};
}

Status Frame::emit_to(std::string_view label, std::string_view event, const Json& payload) {
    deliver_event(std::string(label), std::string(event), json::dump(payload));
    return {};
}

void Frame::deliver_event(const std::optional<std::string>& label, const std::string& event, std::string payload_json) {
    enqueue(Outgoing{label, event, std::move(payload_json), nullptr});
}

// An agent line every 2 ms would otherwise cost a wake-up of the main loop and
// an evaluation in every page each: events that come within the interval of
// the last flush go together when it has passed. A reply goes at once, and
// takes any waiting events with it in their order.
void Frame::enqueue(Outgoing item) {
    std::lock_guard lock(outbox_mutex_);
    const bool reply = static_cast<bool>(item.reply);
    outbox_.push_back(std::move(item));
    if (flush_posted_ && !(flush_delayed_ && reply)) return;
    const auto since = std::chrono::steady_clock::now() - last_flush_;
    flush_posted_ = true;
    if (reply || options_.event_interval.count() <= 0 || since >= options_.event_interval) {
        flush_delayed_ = false;
        backend_->post([this] { flush_outbox(); });
        return;
    }
    flush_delayed_ = true;
    backend_->post_after(std::chrono::ceil<std::chrono::milliseconds>(options_.event_interval - since),
                         [this, taken = flushes_] {
                             {
                                 std::lock_guard again(outbox_mutex_);
                                 if (flushes_ != taken) return;  // a reply took the outbox meanwhile
                             }
                             flush_outbox();
                         });
}

// Everything queued since the last turn: the events of each window go into
// one evaluation of the shim's batch entry, so a busy agent costs one script
// per window and turn instead of one per line. While the pages still run the
// scripts of the last flush, nothing more is sent: what comes meanwhile waits
// in the outbox, in order, and goes in one flush once they are done, so that
// a page that cannot keep up gets fewer, larger batches instead of a backlog
// of small ones.
void Frame::flush_outbox() {
    if (evaluating_ > 0) {
        // flush_posted_ stays set, so enqueue posts nothing; evaluated() flushes.
        flush_waiting_ = true;
        return;
    }
    std::vector<Outgoing> items;
    {
        std::lock_guard lock(outbox_mutex_);
        items.swap(outbox_);
        flush_posted_ = false;
        flush_delayed_ = false;
        ++flushes_;
    }
    const auto windows = backend_->window_labels();
    std::map<std::string, std::string> batches;  // window -> "[ev,[ids],payload],..."
    bool sent = false;
    auto send = [&] {
        for (auto& [window, batch] : batches) {
            if (batch.empty()) continue;
            sent = true;
            if (evaluating_++ == 0) evaluating_since_ = std::chrono::steady_clock::now();
            backend_->evaluate(window, "window.__corvanta&&window.__corvanta.__batch([" + batch + "]);",
                               [this, round = round_] { evaluated(round); });
            batch.clear();
        }
    };
    for (auto& item : items) {
        if (item.reply) {
            send();
            item.reply();
            item.reply = nullptr;
            continue;
        }
        std::string name;  // the event's name as JSON, made once
        for (const auto& window : windows) {
            if (item.label && *item.label != window) continue;
            auto it = listeners_.find(window);
            if (it == listeners_.end()) continue;
            std::string ids;
            for (const auto& l : it->second)
                if (l.event == item.event) ids += (ids.empty() ? "" : ",") + std::to_string(l.id);
            if (ids.empty()) continue;
            if (name.empty()) name = json::dump(Json(item.event));
            std::string entry = "[" + name + ",[" + ids + "]," + item.payload_json + "]";
            std::string& batch = batches[window];
            if (!batch.empty() && batch.size() + entry.size() > kBatchBytes) send();
            if (!batch.empty()) batch += ',';
            batch += entry;
        }
    }
    send();
    if (sent) {
        // The interval counts from the last evaluation: a reply alone costs the pages none.
        std::lock_guard lock(outbox_mutex_);
        last_flush_ = std::chrono::steady_clock::now();
    }
    if (evaluating_ > 0 && !check_posted_) {
        check_posted_ = true;
        backend_->post_after(kEvaluationWait, [this] { check_evaluations(); });
    }
}

void Frame::evaluated(std::uint64_t round) {
    if (round != round_ || evaluating_ == 0 || --evaluating_ > 0) return;
    flush_if_waiting();
}

void Frame::flush_if_waiting() {
    if (!flush_waiting_) return;
    flush_waiting_ = false;
    flush_outbox();
}

// A page that does not finish its script holds the others back no longer
// than kEvaluationWait: its evaluations are no longer waited for.
void Frame::check_evaluations() {
    check_posted_ = false;
    if (evaluating_ == 0) return;
    const auto waited = std::chrono::steady_clock::now() - evaluating_since_;
    if (waited < kEvaluationWait) {
        check_posted_ = true;
        backend_->post_after(std::chrono::ceil<std::chrono::milliseconds>(kEvaluationWait - waited),
                             [this] { check_evaluations(); });
        return;
    }
    evaluating_ = 0;
    ++round_;  // their late ends count for nothing
    flush_if_waiting();
}

int64_t Frame::add_listener(const std::string& label, const std::string& event) {
    int64_t id = next_listener_++;
    listeners_[label].push_back(Listener{event, id});
    std::lock_guard lock(listened_mutex_);
    ++listened_[event];
    return id;
}

void Frame::remove_listener(const std::string& label, const std::string& event, int64_t id) {
    auto it = listeners_.find(label);
    if (it == listeners_.end()) return;
    auto removed = std::erase_if(it->second, [&](const Listener& l) { return l.id == id && l.event == event; });
    if (removed == 0) return;
    std::lock_guard lock(listened_mutex_);
    auto n = listened_.find(event);
    if (n != listened_.end() && (n->second -= static_cast<int>(removed)) <= 0) listened_.erase(n);
}

void Frame::forget_listeners(const std::string& label) {
    auto it = listeners_.find(label);
    if (it == listeners_.end()) return;
    {
        std::lock_guard lock(listened_mutex_);
        for (const auto& l : it->second) {
            auto n = listened_.find(l.event);
            if (n != listened_.end() && --n->second <= 0) listened_.erase(n);
        }
    }
    listeners_.erase(it);
}

bool Frame::listened(std::string_view event) const {
    std::lock_guard lock(listened_mutex_);
    return listened_.find(event) != listened_.end();
}

// ---------------------------------------------------------------- windows

Status Frame::create_window(const WindowSpec& spec) {
    if (backend_->has_window(spec.label)) return err("a window with the label `" + spec.label + "` already exists");
    return backend_->create_window(spec);
}

Status Frame::open_settings_window() {
    return on_main([this]() -> Status {
        if (backend_->has_window("settings")) {
            auto r = backend_->focus_window("settings");
            if (!r.ok()) return err("Failed to focus existing settings window: " + r.error());
            return {};
        }
        WindowSpec spec;
        spec.label = "settings";
        spec.url = page_url("settings.html");
        spec.title = "Corvanta Settings";
        spec.width = 600;
        spec.height = 700;
        spec.min_width = 500;
        spec.min_height = 600;
        CV_TRY_CTX(create_window(spec), "Failed to create settings window: ");
        return {};
    });
}

Status Frame::relaunch() {
    auto work = [this]() -> Status {
        std::vector<std::string> args;
        for (std::size_t i = 0; i < options_.argv.size(); ++i) {
            // The links of the first start were handled; a new start must not see them again.
            if (i > 0 && options_.argv[i].rfind("corvanta://", 0) == 0) continue;
            args.push_back(options_.argv[i]);
        }
        if (options_.automation) args.push_back("--automation");
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        logger::info(logger::kLibTarget, "Restarting the application");
        backend_->release_instance_guard();
        ::setenv("CORVANTA_RELAUNCHED", "1", 1);
        ::execv(options_.executable.c_str(), argv.data());
        std::string reason = text::errno_text(errno);
        logger::error(logger::kLibTarget, "Failed to restart the application: " + reason);
        return err("Failed to restart the application: " + reason);
    };
    if (on_main_thread()) return work();
    backend_->post([work] { (void)work(); });
    return {};
}

// ---------------------------------------------------------------- backend host

void Frame::on_started() {
    for (const auto& group : plugin_order_)
        if (plugins_[group].setup) plugins_[group].setup(*this);
    if (setup_) setup_();
    if (options_.automation) return;  // the automation session asks for its own window
    for (const auto& wc : context_->windows) {
        WindowSpec spec = wc;
        spec.url = page_url(wc.url);
        auto r = create_window(spec);
        if (!r.ok()) logger::error(logger::kLibTarget, "Failed to create window " + wc.label + ": " + r.error());
    }
}

WindowSpec Frame::automation_window() {
    const WindowConfig* main = nullptr;
    for (const auto& wc : context_->windows)
        if (wc.label == "main") main = &wc;
    WindowSpec spec;
    if (main) {
        spec = *main;
    } else {
        spec.url = "index.html";
        spec.title = context_->product_name;
    }
    spec.url = page_url(spec.url);
    spec.label = "main";
    for (int n = 2; backend_->has_window(spec.label); ++n) spec.label = "automation-" + std::to_string(n);
    return spec;
}

void Frame::on_second_instance(std::vector<std::string> args, std::string cwd) {
    if (second_launch_) second_launch_(args, cwd);
}

void Frame::on_new_document(const std::string& label) { forget_listeners(label); }

void Frame::on_window_closed(const std::string& label) { forget_listeners(label); }

bool Frame::is_own_address(const std::string& uri) {
    auto origin = app_origin();
    return uri == origin || uri.rfind(origin + "/", 0) == 0;
}

void Frame::open_externally(const std::string& uri) {
    for (const auto& pattern : context_->opener_scope) {
        if (url_glob_match(pattern, uri)) {
            open_with_system(*this, uri, [uri](Status r) {
                if (!r.ok()) logger::warn(logger::kLibTarget, "Failed to open " + uri + ": " + r.error());
            });
            return;
        }
    }
    logger::warn(logger::kLibTarget, "Refused to leave the application for " + uri);
}

SchemeResponse Frame::serve_app(const std::string& raw_path) {
    std::string path = url_decode(raw_path.substr(0, raw_path.find_first_of("?#")));
    if (path.empty() || path == "/") path = "/index.html";
    SchemeResponse r;
    r.headers = {{"Content-Security-Policy", context_->csp},
                 {"X-Content-Type-Options", "nosniff"},
                 {"Cache-Control", "no-cache"}};
    const embedded::File* file = context_->asset(path);
    if (!file) {
        r.status = 404;
        r.mime = "text/plain; charset=utf-8";
        r.body = "Not found: " + path;
        return r;
    }
    auto bytes = asset_bytes(*file);
    if (!bytes.ok()) {
        r.status = 500;
        r.mime = "text/plain; charset=utf-8";
        r.body = bytes.error();
        return r;
    }
    r.mime = mime_type_for(path);
    r.body = std::move(*bytes);
    return r;
}

SchemeResponse Frame::serve_asset(const std::string& raw_path) {
    std::string path = url_decode(raw_path.size() > 1 ? raw_path.substr(1) : raw_path);
    SchemeResponse r;
    r.headers = {{"X-Content-Type-Options", "nosniff"}};
    if (!is_picked_image(path) || !is_image_name(path)) {
        r.status = 403;
        r.mime = "text/plain; charset=utf-8";
        r.body = "Forbidden";
        return r;
    }
    // The file may have gone since it was picked: answer, never throw.
    std::error_code ec;
    fs::path resolved = fs::canonical(path, ec);
    std::ifstream in;
    if (!ec) in.open(resolved, std::ios::binary);
    if (ec || !in) {
        r.status = 404;
        r.mime = "text/plain; charset=utf-8";
        r.body = "Not found: " + path;
        return r;
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    r.mime = mime_type_for(path);
    r.body = ss.str();
    return r;
}

// ---------------------------------------------------------------- the bridge

namespace {

constexpr std::string_view kRefused = "Calls are accepted only from the application's own top-level page";

// A header of a bridge request, by its name in any case; nullopt when absent.
std::optional<std::string> header_of(const BridgeRequest& request, std::string_view name) {
    for (const auto& [k, v] : request.headers) {
        if (k.size() != name.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < k.size() && same; ++i)
            same = std::tolower(static_cast<unsigned char>(k[i])) == std::tolower(static_cast<unsigned char>(name[i]));
        if (same) return v;
    }
    return std::nullopt;
}

bool same_key(std::string_view given, const std::string& key) {
    if (key.empty() || given.size() != key.size()) return false;
    unsigned char diff = 0;  // the time taken tells nothing of where they differ
    for (std::size_t i = 0; i < key.size(); ++i) diff |= static_cast<unsigned char>(given[i] ^ key[i]);
    return diff == 0;
}

SchemeResponse bridge_answer(int status, std::string mime, std::string body) {
    SchemeResponse r;
    r.status = status;
    r.mime = std::move(mime);
    r.body = std::move(body);
    r.headers = {{"X-Content-Type-Options", "nosniff"}, {"Cache-Control", "no-store"}};
    return r;
}

}  // namespace

void Frame::on_message(const std::string& label, std::string_view body, std::function<void(const std::string&)> reply) {
    // The reply holds page objects that only the main thread may release, while
    // the task that answers may outlive its answer on another thread: the reply
    // is moved out and dropped on the main thread when it is used.
    auto slot = std::make_shared<std::function<void(const std::string&)>>(std::move(reply));
    std::string href, cmd;
    std::string_view args_text;
    bool awaited = true;
    const bool split = split_message(body, message_head_, href, awaited, cmd, args_text);
    auto respond = [this, slot, awaited](Reply r) {
        std::string env = !r.ok()               ? err_envelope(r.error())
                          : is_binary_reply(*r) ? ok_envelope(binary_reply_json(*r))
                                                : ok_envelope(std::move(*r));
        auto answer = [slot, env = std::move(env)] {
            auto once = std::move(*slot);
            *slot = nullptr;
            if (once) once(env);
        };
        // Nobody waits on the answer of an unawaited call (a page's log
        // records): it goes at once and alone. Through the queue it would take
        // the waiting events along early, and so cost the pages one more
        // evaluation for each such call while an agent streams.
        if (!awaited) {
            if (on_main_thread())
                answer();
            else
                backend_->post(std::move(answer));
            return;
        }
        // Answers given at once also go through the one queue, so replies and
        // events leave in the order the core produced them (in the page an
        // answer settles a task later; the shim allows for that).
        enqueue(Outgoing{std::nullopt, {}, {}, std::move(answer)});
    };
    if (!split) {
        respond(err(std::string(kRefused)));
        return;
    }
    route_call(label, href, cmd, args_text, std::nullopt, std::move(respond));
}

// The binary path: the same call as a message, its head in request headers
// (Corvanta-Key, Corvanta-Href, Corvanta-Command, Corvanta-Args: the JSON
// arguments, URI-encoded; Corvanta-Bytes: the name of the argument that the
// body is, if any, and Corvanta-Length its length, which the backend reads)
// and one argument's bytes as the body. The answer is the
// raw bytes (application/octet-stream) of a bytes answer, or the message
// path's envelope as JSON, with status 200 for an answer, 403 for a refused
// caller, 405 for a method other than POST and 400 for any other error.
void Frame::on_bridge_request(const std::string& label, BridgeRequest request,
                              std::function<void(SchemeResponse)> reply) {
    auto slot = std::make_shared<std::function<void(SchemeResponse)>>(std::move(reply));
    // Through the one queue, as the message path's replies.
    auto send = [this, slot](SchemeResponse r) {
        auto answer = std::make_shared<SchemeResponse>(std::move(r));
        enqueue(Outgoing{std::nullopt, {}, {}, [slot, answer] {
                             auto once = std::move(*slot);
                             *slot = nullptr;
                             if (once) once(std::move(*answer));
                         }});
    };
    auto refuse = [&](int status, std::string_view text) {
        send(bridge_answer(status, "application/json", err_envelope(text)));
    };
    if (request.method != "POST") return refuse(405, "The bridge takes POST requests only");
    const auto key = header_of(request, "Corvanta-Key");
    const auto origin = header_of(request, "Origin");
    const auto referer = header_of(request, "Referer");
    const auto href = header_of(request, "Corvanta-Href");
    const auto cmd = header_of(request, "Corvanta-Command");
    const auto args = header_of(request, "Corvanta-Args");
    const auto bytes_name = header_of(request, "Corvanta-Bytes");
    // The key says the shim of a top-level page sent it. The web engine names
    // the requesting document: by its origin on a request from another origin
    // (headers of our own make every such request one with an origin), else
    // by its address.
    const bool from_own =
        (origin || referer) && (!origin || *origin == app_origin()) && (!referer || is_own_address(*referer));
    if (!key || !same_key(*key, options_.bridge_key) || !from_own || !href || !cmd || !args)
        return refuse(403, kRefused);
    const bool has_body = request.body_file || !request.body.empty();
    std::optional<std::pair<std::string, BridgeBody>> bytes;
    if (bytes_name && request.body_file)
        bytes.emplace(url_decode(*bytes_name), std::move(request.body_file));
    else if (bytes_name)
        bytes.emplace(url_decode(*bytes_name), std::move(request.body));
    else if (has_body)
        return refuse(400, "invalid args for command `" + *cmd + "`: bytes without a name");
    auto respond = [send](Reply r) {
        if (!r.ok()) return send(bridge_answer(400, "application/json", err_envelope(r.error())));
        if (!is_binary_reply(*r)) return send(bridge_answer(200, "application/json", ok_envelope(std::move(*r))));
        if (auto file = take_reply_file(*r)) {
            SchemeResponse answer = bridge_answer(200, "application/octet-stream", {});
            answer.body_file = std::make_shared<files::FileBytes>(std::move(*file));
            return send(std::move(answer));
        }
        std::string data = std::move(*r);
        data.pop_back();  // the NUL that marks the raw form
        send(bridge_answer(200, "application/octet-stream", std::move(data)));
    };
    route_call(label, url_decode(*href), *cmd, url_decode(*args), std::move(bytes), std::move(respond));
}

void Frame::route_call(const std::string& label, const std::string& href, const std::string& cmd,
                       std::string_view args_text, std::optional<std::pair<std::string, BridgeBody>> bytes,
                       std::function<void(Reply)> respond) {
    // Only the shim of a top-level page knows the key; it names its own
    // document, which the web view's address may not be (a navigation away
    // changes that address before the old document is gone).
    bool own = is_own_address(href);
    if (cmd.rfind("plugin:", 0) == 0) {
        if (bytes) {
            respond(err("invalid args for command `" + cmd + "`: it takes no bytes"));
            return;
        }
        auto args = json::parse_strict(args_text);
        if (!args.ok() || !args->is_object()) {
            respond(err("invalid args for command `" + cmd + "`: " + (args.ok() ? "not an object" : args.error())));
            return;
        }
        route_plugin(cmd, std::move(*args), label, own, std::move(respond));
        return;
    }
    if (!own) {
        respond(err("Command " + cmd + " not allowed: the page is not one of the application's own"));
        return;
    }
    auto args = Args::parse(cmd, args_text);
    if (!args.ok()) {
        respond(args.take_error());
        return;
    }
    if (bytes) {
        auto* file = std::get_if<std::shared_ptr<files::FileBytes>>(&bytes->second);
        auto added = file ? args->add_file(bytes->first, std::move(**file))
                          : args->add_bytes(bytes->first, std::move(std::get<Bytes>(bytes->second)));
        if (!added.ok()) {
            respond(added.take_error());
            return;
        }
    }
    Call call{cmd, std::move(*args), label, respond};
    if (!dispatcher_.dispatch(app_, std::move(call))) respond(err(unknown_command_text(cmd)));
}

void Frame::route_plugin(const std::string& key, Json args, const std::string& label, bool own_origin,
                         std::function<void(Reply)> respond) {
    auto allowed = context_->acl.check(key, label, own_origin);
    if (!allowed.ok()) {
        respond(allowed.take_error());
        return;
    }
    auto bar = key.find('|');
    std::string group = key.substr(7, bar - 7);
    std::string command = key.substr(bar + 1);
    auto it = plugins_.find(group);
    if (it == plugins_.end() || !it->second.commands.count(command)) {
        respond(err(not_supported_text(key)));
        return;
    }
    PluginCall call{key, command, std::move(args), label, context_->acl.scopes(key, label), std::move(respond)};
    it->second.commands[command](*this, std::move(call));
}

}  // namespace corvanta::platform
