// @ts-check
// The page shim: the only script the frame places into a page. It talks to the
// core through one message handler with replies and keeps the page's event
// listeners; the core delivers events in batches by calling __batch. The build embeds
// this file; the frame fills in the key, the system's name and the asset
// origin. The bridge key is the argument of the outer call, so it stands in no
// function's source text (Function.prototype.toString shows none of it), and
// what the shim relies on is taken before any page script runs.
(/** @param {string} key */ function (key) {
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
  var parse = JSON.parse;
  var indexOf = String.prototype.indexOf;
  var slice = String.prototype.slice;
  // An answer of bytes, {"ok":{"$bytes":"<base64>"}}, is cut out of the text
  // instead of parsed: that would copy megabytes of base64 once more.
  var bytesHead = '{"ok":{"$bytes":"';
  var framesGetter = (function () {
    for (var o = window; o; o = Object.getPrototypeOf(o)) {
      var d = Object.getOwnPropertyDescriptor(o, "length");
      if (d && d.get) return d.get;
    }
    return null;
  })();
  // The binary path: a POST on the app's own origin with the call's head in
  // request headers and one argument's bytes as the body. Everything it
  // touches is taken now, and what carries the key has no prototype, so no
  // page script can reach the key through a getter.
  var bridgeUrl = __BRIDGE_URL__;
  /** @type {any} */
  var fetchFn = typeof window.fetch === "function" ? window.fetch : null;
  var Bytes = window.Uint8Array;
  var create = Object.create;
  var encode = window.encodeURIComponent;
  var then = Promise.prototype.then;
  var refused = "Calls are accepted only from the application's own top-level page";
  /** @param {any} proto @param {string} name */
  function getter(proto, name) {
    var d = proto && Object.getOwnPropertyDescriptor(proto, name);
    return d && d.get;
  }
  /** @param {any} proto @param {string} name */
  function method(proto, name) {
    return proto && typeof proto[name] === "function" ? proto[name] : null;
  }
  var responseProto = window.Response && window.Response.prototype;
  var statusOf = getter(responseProto, "status");
  var headersOf = getter(responseProto, "headers");
  var bufferOf = method(responseProto, "arrayBuffer");
  var textOf = method(responseProto, "text");
  var headerGet = method(window.Headers && window.Headers.prototype, "get");
  var lengthOf = Bytes && getter(Object.getPrototypeOf(Bytes.prototype), "byteLength");
  var binary = !!(bridgeUrl && fetchFn && Bytes && statusOf && headersOf && bufferOf && textOf && headerGet && lengthOf);
  /** @type {Map<number, ShimListener>} */
  var listeners = new Map();
  var nextLocal = 1;

  /**
   * @param {string} cmd
   * @param {unknown} [args]
   * @returns {Promise<unknown>}
   */
  function invoke(cmd, args) {
    return message(cmd, args, true);
  }

  /**
   * A call whose answer nobody waits for: the core answers it at once
   * instead of in order behind the events it has queued. Its failure still
   * rejects.
   * @param {string} cmd
   * @param {unknown} [args]
   * @returns {Promise<unknown>}
   */
  function notify(cmd, args) {
    return message(cmd, args, false);
  }

  /**
   * @param {string} cmd
   * @param {unknown} args
   * @param {boolean} awaited
   * @returns {Promise<unknown>}
   */
  function message(cmd, args, awaited) {
    // A frame inside the page could reach this function through its parent.
    if (!framesGetter || apply(framesGetter, window, []) !== 0)
      return reject("Calls are accepted only from the application's own top-level page");
    var body;
    try {
      body = '{"key":' + stringify(key) + ',"href":' + stringify(place.href) + (awaited ? "" : ',"awaited":false') +
        ',"cmd":' + stringify(String(cmd)) + ',"args":' + stringify(args === undefined ? {} : args) + '}';
    } catch (e) {
      return reject("invalid arguments: " + String(e && e.message || e));
    }
    return post(body).then(function (text) {
      var last = text.length - 3;
      if (last >= bytesHead.length && apply(slice, text, [0, bytesHead.length]) === bytesHead &&
          apply(slice, text, [last]) === '"}}' && apply(indexOf, text, ['"', bytesHead.length]) === last &&
          apply(indexOf, text, ["\\", bytesHead.length]) < 0)
        return { $bytes: apply(slice, text, [bytesHead.length, last]) };
      var env = parse(text);
      if (Object.prototype.hasOwnProperty.call(env, "ok")) return env.ok;
      throw env.err;
    }, function (e) {
      throw String(e && e.message || e);
    });
  }

  /**
   * A call whose argument `name` (if given) is `bytes`, sent as raw bytes;
   * an answer of bytes comes back as a Uint8Array, any other as invoke's.
   * @param {string} cmd
   * @param {unknown} args
   * @param {string | undefined} name
   * @param {Uint8Array | undefined} bytes
   * @returns {Promise<unknown>}
   */
  function invokeBinary(cmd, args, name, bytes) {
    if (!framesGetter || apply(framesGetter, window, []) !== 0) return reject(refused);
    var headers = create(null);
    var init = create(null);
    try {
      headers["Corvanta-Key"] = key;
      headers["Corvanta-Href"] = encode(place.href);
      headers["Corvanta-Command"] = String(cmd);
      headers["Corvanta-Args"] = encode(stringify(args === undefined ? {} : args));
      if (name !== undefined) {
        headers["Corvanta-Length"] = String(apply(lengthOf, bytes, []));  // a typed array, or this throws
        headers["Corvanta-Bytes"] = encode(String(name));
        init.body = bytes;
      }
    } catch (e) {
      return reject("invalid arguments: " + String(e && e.message || e));
    }
    init.method = "POST";
    init.headers = headers;
    init.cache = "no-store";
    var sent;
    try {
      sent = apply(fetchFn, window, [bridgeUrl, init]);
    } catch (e) {
      return reject(String(e && e.message || e));
    }
    return apply(then, sent, [function (/** @type {Response} */ response) {
      var status = apply(statusOf, response, []);
      var type = apply(headerGet, apply(headersOf, response, []), ["Content-Type"]);
      if (status === 200 && type === "application/octet-stream")
        return apply(then, apply(bufferOf, response, []), [function (/** @type {ArrayBuffer} */ buffer) {
          return new Bytes(buffer);
        }]);
      return apply(then, apply(textOf, response, []), [function (/** @type {string} */ text) {
        var env;
        try {
          env = parse(text);
        } catch (e) {
          throw "The core answered with status " + status;
        }
        if (status === 200 && Object.prototype.hasOwnProperty.call(env, "ok")) return env.ok;
        throw env.err;
      }]);
    }, function (/** @type {unknown} */ e) {
      throw String(e && /** @type {Error} */ (e).message || e);
    }]);
  }

  /**
   * @param {string} event
   * @param {(event: ShimEvent) => void} handler
   * @returns {Promise<() => void>}
   */
  function listen(event, handler) {
    var local = nextLocal++;
    /** @type {ShimListener} */
    var entry = { event: String(event), handler: handler, id: null, early: [] };
    listeners.set(local, entry);
    return invoke("plugin:event|listen", { event: entry.event }).then(function (id) {
      entry.id = id;
      // The core counts the listener from the moment it answered, but its
      // answer settles in a task of its own: events it sent after the answer
      // can reach the page first. Those meant for this listener are handed
      // over now, in their order.
      var early = entry.early || [];
      entry.early = null;
      for (var i = 0; i < early.length; i++) {
        if (listeners.get(local) !== entry) break;
        if (early[i][0].indexOf(id) >= 0) call(entry, early[i][1]);
      }
      return function unlisten() {
        if (!listeners.delete(local)) return;
        invoke("plugin:event|unlisten", { event: entry.event, eventId: id }).catch(function () {});
      };
    }, function (e) {
      listeners.delete(local);
      entry.early = null;
      throw e;
    });
  }

  /**
   * @param {ShimListener} entry
   * @param {unknown} payload
   */
  function call(entry, payload) {
    try {
      entry.handler({ event: entry.event, id: entry.id, payload: payload });
    } catch (e) {
      console.error(e);
    }
  }

  /**
   * @param {string} event
   * @param {unknown[]} ids
   * @param {unknown} payload
   */
  function deliver(event, ids, payload) {
    listeners.forEach(function (entry) {
      if (entry.event !== event) return;
      if (entry.early) entry.early.push([ids, payload]);
      else if (ids.indexOf(entry.id) >= 0) call(entry, payload);
    });
  }

  /**
   * Everything the core had for this page when its loop turned, oldest first.
   * @param {[string, unknown[], unknown][]} events
   */
  function batch(events) {
    for (var i = 0; i < events.length; i++) deliver(events[i][0], events[i][1], events[i][2]);
  }

  /**
   * @param {string} event
   * @param {unknown} [payload]
   * @returns {Promise<void>}
   */
  function emit(event, payload) {
    return invoke("plugin:event|emit", { event: String(event), payload: payload === undefined ? null : payload }).then(function () {});
  }

  /** @param {string} path */
  function convertFileSrc(path) {
    return "__ASSET_ORIGIN__/" + encodeURIComponent(path);
  }

  /** @type {Record<string, unknown>} */
  var api = {
    invoke: invoke,
    notify: notify,
    listen: listen,
    emit: emit,
    convertFileSrc: convertFileSrc,
    os: __OS__,
    __batch: batch
  };
  if (binary) api.invokeBinary = invokeBinary;
  Object.defineProperty(window, "__corvanta", {
    value: Object.freeze(api),
    writable: false,
    configurable: false,
    enumerable: false
  });

  // A link that wants a new window goes to the system's handler.
  document.addEventListener("click", function (ev) {
    var target = /** @type {Element | null} */ (ev.target);
    var a = /** @type {HTMLAnchorElement | null} */ (target && target.closest ? target.closest("a[href]") : null);
    if (!a || a.target !== "_blank") return;
    ev.preventDefault();
    invoke("plugin:opener|open_url", { url: a.href }).catch(function (e) { console.error(e); });
  }, true);
})(__KEY__);
