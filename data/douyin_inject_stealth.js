// Tarnwick's hook for the Douyin live page. It hands the monitor a copy of every binary message
// the page receives on the live comment channel (standard base64) and reports what the page
// shows: whether the hook holds the channel, whether a login is asked for, whether the broadcast
// has ended. What the page itself receives is never changed, delayed or dropped.
//
// Safe to evaluate at any moment and more than once: it installs itself once per page, and
// reports made before the host's bridge object exists wait in a bounded queue.
(function () {
  'use strict';
  if (window.__douyin_interceptor_injected__) return;
  window.__douyin_interceptor_injected__ = true;

  var CHANNEL = '/webcast/im/push/';
  var MAX_QUEUED = 300;
  var CHECK_EVERY_MS = 1000;
  var REPEAT_LOGIN_REPORT_MS = 10000;

  // Taken now: the page may replace globals later.
  var NativeWebSocket = window.WebSocket;
  var encode = window.btoa.bind(window);
  var fromCharCode = String.fromCharCode;

  // ---- reports to the monitor ----

  var queue = [];
  var retry = null;

  function bridge() {
    var host = window.tarnwick;
    return host && host.api ? host.api : null;
  }

  function flush() {
    var api = bridge();
    if (!api) {
      if (!retry) retry = setTimeout(function () { retry = null; flush(); }, 200);
      return;
    }
    while (queue.length) {
      var item = queue.shift();
      try {
        var answer = api[item[0]](item[1]);
        if (answer && answer.catch) answer.catch(function () {});
      } catch (e) { /* a refused call ends nothing */ }
    }
  }

  function report(method, data) {
    queue.push([method, data]);
    // Oldest first out: the freshest frames and states matter most.
    if (queue.length > MAX_QUEUED) queue.shift();
    flush();
  }

  window.addEventListener('tarnwickready', flush);

  // ---- the comment channel ----

  function base64(buffer) {
    var bytes = new Uint8Array(buffer);
    var parts = [];
    for (var i = 0; i < bytes.length; i += 0x8000) {
      parts.push(fromCharCode.apply(null, bytes.subarray(i, i + 0x8000)));
    }
    return encode(parts.join(''));
  }

  function isChannel(socket) {
    try { return String(socket.url).indexOf(CHANNEL) !== -1; } catch (e) { return false; }
  }

  var copied = new WeakSet();
  var watched = new WeakSet();

  function sendCopy(buffer) {
    if (buffer && buffer.byteLength) report('on_douyin_raw_ws_data', {data: base64(buffer)});
  }

  // Each message once, however often its data is read.
  function copy(event, data) {
    if (copied.has(event)) return;
    copied.add(event);
    if (data instanceof ArrayBuffer) {
      sendCopy(data);
    } else if (ArrayBuffer.isView(data)) {
      sendCopy(data.buffer.slice(data.byteOffset, data.byteOffset + data.byteLength));
    } else if (typeof Blob !== 'undefined' && data instanceof Blob) {
      data.arrayBuffer().then(sendCopy, function () {});
    }
  }

  var dataDescriptor = Object.getOwnPropertyDescriptor(MessageEvent.prototype, 'data');
  var readData = dataDescriptor && dataDescriptor.get;

  function watch(socket) {
    if (watched.has(socket)) return;
    watched.add(socket);
    socket.addEventListener('message', function (event) {
      copy(event, readData ? readData.call(event) : event.data);
    });
    report('on_douyin_hook_status', {status: 'hooked', message: '已捕获弹幕连接',
                                     url: String(socket.url)});
  }

  // Sockets the page opens from now on.
  function HookedWebSocket(url, protocols) {
    var socket = arguments.length > 1 ? new NativeWebSocket(url, protocols)
                                      : new NativeWebSocket(url);
    if (isChannel(socket)) watch(socket);
    return socket;
  }
  HookedWebSocket.prototype = NativeWebSocket.prototype;
  ['CONNECTING', 'OPEN', 'CLOSING', 'CLOSED'].forEach(function (name) {
    Object.defineProperty(HookedWebSocket, name, {value: NativeWebSocket[name]});
  });
  // The page sees its own constructor's name and text.
  Object.defineProperty(HookedWebSocket, 'name', {value: NativeWebSocket.name});
  HookedWebSocket.toString = function () { return NativeWebSocket.toString(); };
  window.WebSocket = HookedWebSocket;

  // A socket the page opened before this script ran is found when the page reads a message.
  if (readData && dataDescriptor.configurable) {
    Object.defineProperty(MessageEvent.prototype, 'data', {
      configurable: true,
      enumerable: dataDescriptor.enumerable,
      get: function () {
        var value = readData.call(this);
        try {
          var socket = this.currentTarget || this.target;
          if (socket instanceof NativeWebSocket && isChannel(socket)) {
            watch(socket);
            copy(this, value);
          }
        } catch (e) { /* the page's read goes on regardless */ }
        return value;
      }
    });
  }

  report('on_douyin_hook_status', {status: 'installed', message: '拦截器已安装'});

  // ---- what the page shows ----

  var LOGIN_SELECTORS = ['#login-panel', '[data-e2e="login-panel"]', '.login-mask',
                         '#douyin-login-new-id'];

  function shown(element) {
    return !!(element && (element.offsetWidth || element.offsetHeight ||
                          element.getClientRects().length));
  }

  function pageText() {
    return document.body ? String(document.body.innerText || '') : '';
  }

  function needsLogin() {
    for (var i = 0; i < LOGIN_SELECTORS.length; i++) {
      if (shown(document.querySelector(LOGIN_SELECTORS[i]))) return true;
    }
    return pageText().indexOf('扫码登录') !== -1;
  }

  var lastNeed = null;
  var lastReport = 0;
  var endReported = false;

  function check() {
    if (!document.body) return;
    var need = needsLogin();
    var now = Date.now();
    if (need !== lastNeed || now - lastReport >= REPEAT_LOGIN_REPORT_MS) {
      lastNeed = need;
      lastReport = now;
      report('on_douyin_login_status', {need_login: need});
    }
    if (!endReported && pageText().indexOf('直播已结束') !== -1) {
      endReported = true;
      report('on_douyin_live_ended', {reason: '直播已结束'});
    }
  }

  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', check);
  } else {
    check();
  }
  setInterval(check, CHECK_EVERY_MS);
})();
