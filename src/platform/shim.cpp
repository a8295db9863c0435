// The page shim: the only script the frame places into a page. It talks to the
// core through one message handler with replies and keeps the page's event
// listeners; the core delivers events by calling __deliver.
#include "platform/frame.h"

namespace corvanta::platform {

namespace {

// The bridge key is the argument of the outer call, so it stands in no
// function's source text (Function.prototype.toString shows none of it), and
// what the shim relies on is taken before any page script runs.
constexpr const char* kShim = R"JS((function (key) {
  "use strict";
  if (window.top !== window || window.__corvanta) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var bridge = handlers && handlers.corvanta;
  if (!bridge) return;
  var post = bridge.postMessage.bind(bridge);
  var stringify = JSON.stringify;
  var apply = Reflect.apply;
  var reject = Promise.reject.bind(Promise);
  var place = window.location;
  var framesGetter = (function () {
    for (var o = window; o; o = Object.getPrototypeOf(o)) {
      var d = Object.getOwnPropertyDescriptor(o, "length");
      if (d && d.get) return d.get;
    }
    return null;
  })();
  var listeners = new Map();
  var nextLocal = 1;

  function invoke(cmd, args) {
    // A frame inside the page could reach this function through its parent.
    if (!framesGetter || apply(framesGetter, window, []) !== 0)
      return reject("Calls are accepted only from the application's own top-level page");
    var body;
    try {
      body = '{"key":' + stringify(key) + ',"href":' + stringify(place.href) + ',"cmd":' +
        stringify(String(cmd)) + ',"args":' + stringify(args === undefined ? {} : args) + '}';
    } catch (e) {
      return reject("invalid arguments: " + String(e && e.message || e));
    }
    return post(body).then(function (text) {
      var env = JSON.parse(text);
      if (Object.prototype.hasOwnProperty.call(env, "ok")) return env.ok;
      throw env.err;
    }, function (e) {
      throw String(e && e.message || e);
    });
  }

  function listen(event, handler) {
    var local = nextLocal++;
    var entry = { event: String(event), handler: handler, id: null };
    listeners.set(local, entry);
    return invoke("plugin:event|listen", { event: entry.event }).then(function (id) {
      entry.id = id;
      return function unlisten() {
        if (!listeners.delete(local)) return;
        invoke("plugin:event|unlisten", { event: entry.event, eventId: id }).catch(function () {});
      };
    }, function (e) {
      listeners.delete(local);
      throw e;
    });
  }

  function deliver(event, ids, payload) {
    listeners.forEach(function (entry) {
      if (entry.event !== event || ids.indexOf(entry.id) < 0) return;
      try {
        entry.handler({ event: event, id: entry.id, payload: payload });
      } catch (e) {
        console.error(e);
      }
    });
  }

  function emit(event, payload) {
    return invoke("plugin:event|emit", { event: String(event), payload: payload === undefined ? null : payload }).then(function () {});
  }

  function convertFileSrc(path) {
    return "__ASSET_ORIGIN__/" + encodeURIComponent(path);
  }

  Object.defineProperty(window, "__corvanta", {
    value: Object.freeze({
      invoke: invoke,
      listen: listen,
      emit: emit,
      convertFileSrc: convertFileSrc,
      os: __OS__,
      __deliver: deliver
    }),
    writable: false,
    configurable: false,
    enumerable: false
  });

  // A link that wants a new window goes to the system's handler.
  document.addEventListener("click", function (ev) {
    var a = ev.target && ev.target.closest ? ev.target.closest("a[href]") : null;
    if (!a || a.target !== "_blank") return;
    ev.preventDefault();
    invoke("plugin:opener|open_url", { url: a.href }).catch(function (e) { console.error(e); });
  }, true);
})(__KEY__);
)JS";

void replace_all(std::string& s, std::string_view what, std::string_view with) {
    for (std::size_t pos = s.find(what); pos != std::string::npos; pos = s.find(what, pos + with.size()))
        s.replace(pos, what.size(), with);
}

}  // namespace

std::string page_shim_script(const std::string& os_name, const std::string& asset_origin, const std::string& key) {
    std::string s = kShim;
    replace_all(s, "__KEY__", json::dump(json::Json(key)));
    replace_all(s, "__OS__", json::dump(json::Json(os_name)));
    replace_all(s, "__ASSET_ORIGIN__", asset_origin);
    return s;
}

}  // namespace corvanta::platform
