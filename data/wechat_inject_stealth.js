// Tarnwick's hook for the WeChat Channels live console. It hands the monitor the decoded JSON of
// every response of the console's live comment API; the page receives its responses as before.
//
// Safe to evaluate at any moment and more than once: it installs itself once per page, and
// reports made before the host's bridge object exists wait in a bounded queue.
(function () {
  'use strict';
  if (window.__wechat_interceptor_injected__) return;
  window.__wechat_interceptor_injected__ = true;

  // The comment API's address part.
  var COMMENT_API = /\/live\/msg(\?|$|\/)/;
  var MAX_QUEUED = 100;

  var queue = [];
  var retry = null;

  function flush() {
    var host = window.tarnwick;
    var api = host && host.api;
    if (!api) {
      if (!retry) retry = setTimeout(function () { retry = null; flush(); }, 200);
      return;
    }
    while (queue.length) {
      try {
        var answer = api.on_wechat_api_response(queue.shift());
        if (answer && answer.catch) answer.catch(function () {});
      } catch (e) { /* a refused call ends nothing */ }
    }
  }

  function report(body) {
    if (!body || typeof body !== 'object') return;
    queue.push(body);
    if (queue.length > MAX_QUEUED) queue.shift();
    flush();
  }

  window.addEventListener('tarnwickready', flush);

  function isCommentApi(url) {
    try { return COMMENT_API.test(new URL(String(url), location.href).pathname); }
    catch (e) { return false; }
  }

  // fetch: the page gets the response itself; a clone is read for the monitor.
  var nativeFetch = window.fetch;
  if (typeof nativeFetch === 'function') {
    window.fetch = function (input, init) {
      var url = input && typeof input === 'object' && 'url' in input ? input.url : input;
      var pending = nativeFetch.apply(this, arguments);
      if (isCommentApi(url)) {
        pending.then(function (response) {
          try { response.clone().json().then(report, function () {}); } catch (e) {}
        }, function () {});
      }
      return pending;
    };
  }

  // XMLHttpRequest: the response is read once the request is done, after the page's handlers
  // have been given it.
  var proto = XMLHttpRequest.prototype;
  var nativeOpen = proto.open;
  var nativeSend = proto.send;
  proto.open = function (method, url) {
    this.__tarnwickCommentApi = isCommentApi(url);
    return nativeOpen.apply(this, arguments);
  };
  proto.send = function () {
    if (this.__tarnwickCommentApi) {
      this.addEventListener('loadend', function () {
        try {
          if (this.responseType === 'json') {
            report(this.response);
          } else if (this.responseType === '' || this.responseType === 'text') {
            report(JSON.parse(this.responseText));
          }
        } catch (e) { /* not JSON: nothing to hand over */ }
      });
    }
    return nativeSend.apply(this, arguments);
  };
})();
