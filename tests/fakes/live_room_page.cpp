#include "fakes/live_room_page.hpp"

namespace tarnwick::fakes {

// The room page's own script, standing in for the site's: it opens the push channel named in
// `window.__fakeRoom`, decodes each frame (PushFrame, gzip, Response) the way the site's page
// does, acknowledges the frames that ask for it, shows the chat, and reloads when the channel
// closes. It can ask for a login and show that the broadcast has ended.
std::string live_room_page_script() {
  return R"JS((function () {
  'use strict';
  var room = window.__fakeRoom || {};
  var statusLine = document.getElementById('status');
  var list = document.getElementById('comments');
  function status(text) { if (statusLine) statusLine.textContent = text; }

  // ---- protobuf, as much as the page needs ----
  function readVarint(bytes, at) {
    var value = 0n, shift = 0n;
    for (;;) {
      if (at.i >= bytes.length) throw new Error('truncated varint');
      var b = bytes[at.i++];
      value |= BigInt(b & 0x7f) << shift;
      if (b < 0x80) return value;
      shift += 7n;
    }
  }
  function fields(bytes) {
    var out = [], at = {i: 0};
    while (at.i < bytes.length) {
      var tag = Number(readVarint(bytes, at)), no = tag >> 3, wire = tag & 7;
      if (wire === 0) {
        out.push({no: no, value: readVarint(bytes, at)});
      } else if (wire === 2) {
        var n = Number(readVarint(bytes, at));
        out.push({no: no, bytes: bytes.subarray(at.i, at.i + n)});
        at.i += n;
      } else if (wire === 1) {
        at.i += 8;
      } else if (wire === 5) {
        at.i += 4;
      } else {
        throw new Error('wire type ' + wire);
      }
    }
    return out;
  }
  function field(list, no) {
    for (var i = list.length - 1; i >= 0; i--) if (list[i].no === no) return list[i];
    return null;
  }
  var utf8 = new TextDecoder();
  function text(f) { return f && f.bytes ? utf8.decode(f.bytes) : ''; }
  function writeVarint(out, value) {
    value = BigInt(value);
    do {
      var b = Number(value & 0x7fn);
      value >>= 7n;
      out.push(value ? b | 0x80 : b);
    } while (value);
  }
  function writeBytes(out, no, bytes) {
    writeVarint(out, (no << 3) | 2);
    writeVarint(out, bytes.length);
    for (var i = 0; i < bytes.length; i++) out.push(bytes[i]);
  }
  // PushFrame{logId, payloadType "ack", payload internalExt}: all the site expects back.
  function ack(logId, internalExt) {
    var out = [];
    writeVarint(out, (2 << 3) | 0);
    writeVarint(out, logId);
    writeBytes(out, 7, new TextEncoder().encode('ack'));
    writeBytes(out, 8, internalExt);
    return new Uint8Array(out);
  }
  function gunzip(bytes) {
    var stream = new Blob([bytes]).stream().pipeThrough(new DecompressionStream('gzip'));
    return new Response(stream).arrayBuffer().then(function (b) { return new Uint8Array(b); });
  }

  // ---- the page ----
  function showComment(name, content) {
    if (!list) return;
    var item = document.createElement('li');
    item.textContent = name + '：' + content;
    list.appendChild(item);
    while (list.children.length > 50) list.removeChild(list.firstChild);
  }
  var ended = false;
  function showEnded() {
    ended = true;
    status('直播已结束');
  }
  function showLogin() {
    var panel = document.createElement('div');
    panel.id = 'login-panel';
    panel.innerHTML = '<p>扫码登录</p><button id="fake-login">登录</button>';
    document.body.appendChild(panel);
    document.getElementById('fake-login').addEventListener('click', function () {
      document.cookie = 'fake_session=1; path=/';
      // The site sends a fresh login to its home page.
      window.location.href = '/';
    });
    status('请先登录');
  }

  function handle(socket, data) {
    var frame = fields(new Uint8Array(data));
    var logId = field(frame, 2) ? field(frame, 2).value : 0n;
    var encoding = text(field(frame, 6));
    var payload = field(frame, 8) ? field(frame, 8).bytes : new Uint8Array(0);
    if (!payload.length) return;
    var inflate = encoding === 'gzip' ? gunzip(payload) : Promise.resolve(payload);
    inflate.then(function (bytes) {
      var response = fields(bytes);
      var needAck = field(response, 9) && field(response, 9).value !== 0n;
      if (needAck && socket.readyState === 1) {
        var ext = field(response, 5) ? field(response, 5).bytes : new Uint8Array(0);
        socket.send(ack(logId, ext));
      }
      response.forEach(function (f) {
        if (f.no !== 1) return;
        var message = fields(f.bytes);
        var method = text(field(message, 1));
        if (method === 'WebcastChatMessage') {
          var chat = fields(field(message, 2).bytes);
          var user = field(chat, 2) ? fields(field(chat, 2).bytes) : [];
          showComment(text(field(user, 3)) || '匿名', text(field(chat, 3)));
        } else if (method === 'WebcastControlMessage') {
          showEnded();
          socket.close();
        }
      });
    }).catch(function (e) { status('解码失败: ' + e.message); });
  }

  function connect() {
    var socket = new WebSocket(room.pushUrl);
    socket.binaryType = 'arraybuffer';
    socket.addEventListener('open', function () { status('直播中'); });
    socket.addEventListener('message', function (event) {
      if (event.data instanceof ArrayBuffer) handle(socket, event.data);
    });
    socket.addEventListener('close', function () {
      if (ended) return;
      status('连接已断开，正在刷新');
      setTimeout(function () { window.location.reload(); }, 300);
    });
  }

  if (room.requireLogin && document.cookie.indexOf('fake_session=') === -1) {
    showLogin();
  } else if (room.ended) {
    showEnded();
  } else if (room.pushUrl && room.connectEarly) {
    connect();
  } else if (room.pushUrl) {
    // As the site's page does: the channel opens once the page is up.
    window.addEventListener('load', function () { setTimeout(connect, 100); });
  } else {
    status('抖音直播首页');
  }
})();
)JS";
}

}  // namespace tarnwick::fakes
