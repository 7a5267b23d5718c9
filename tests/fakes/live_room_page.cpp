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
  // gzip by hand rather than through DecompressionStream: this WebKit keeps memory of every
  // stream it made, and at a hundred frames a second the room's web process grew by gigabytes
  // over a long run, which then stood in the way of measuring the program's own footprint.
  var LBASE = [3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 15, 17, 19, 23, 27, 31, 35, 43, 51, 59, 67, 83,
               99, 115, 131, 163, 195, 227, 258];
  var LEXT = [0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0];
  var DBASE = [1, 2, 3, 4, 5, 7, 9, 13, 17, 25, 33, 49, 65, 97, 129, 193, 257, 385, 513, 769,
               1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577];
  var DEXT = [0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11,
              12, 12, 13, 13];
  var CLEN_ORDER = [16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15];
  function huffman(lengths) {
    var count = new Uint16Array(16), offs = new Uint16Array(16);
    var symbol = new Uint16Array(lengths.length), i;
    for (i = 0; i < lengths.length; i++) count[lengths[i]]++;
    count[0] = 0;
    for (i = 1; i < 16; i++) offs[i] = offs[i - 1] + count[i - 1];
    for (i = 0; i < lengths.length; i++) if (lengths[i]) symbol[offs[lengths[i]]++] = i;
    return {count: count, symbol: symbol};
  }
  var FIXED_LIT = (function () {
    var l = [], i;
    for (i = 0; i < 288; i++) l.push(i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8);
    return huffman(l);
  })();
  var FIXED_DIST = huffman(new Array(30).fill(5));
  function inflate(src, pos) {
    var out = [], buf = 0, cnt = 0;
    function bits(n) {
      while (cnt < n) {
        if (pos >= src.length) throw new Error('truncated deflate data');
        buf |= src[pos++] << cnt;
        cnt += 8;
      }
      var v = buf & ((1 << n) - 1);
      buf >>>= n;
      cnt -= n;
      return v;
    }
    function decode(h) {
      var code = 0, first = 0, index = 0;
      for (var len = 1; len < 16; len++) {
        code |= bits(1);
        var c = h.count[len];
        if (code - c < first) return h.symbol[index + (code - first)];
        index += c;
        first = (first + c) << 1;
        code <<= 1;
      }
      throw new Error('bad Huffman code');
    }
    var last;
    do {
      last = bits(1);
      var type = bits(2), lit, dist;
      if (type === 0) {
        buf = 0;
        cnt = 0;
        if (pos + 4 > src.length) throw new Error('truncated stored block');
        var n = src[pos] | (src[pos + 1] << 8);
        pos += 4;
        if (pos + n > src.length) throw new Error('truncated stored block');
        for (var k = 0; k < n; k++) out.push(src[pos++]);
        continue;
      } else if (type === 1) {
        lit = FIXED_LIT;
        dist = FIXED_DIST;
      } else if (type === 2) {
        var nlen = bits(5) + 257, ndist = bits(5) + 1, ncode = bits(4) + 4, i;
        var cl = new Array(19).fill(0);
        for (i = 0; i < ncode; i++) cl[CLEN_ORDER[i]] = bits(3);
        var clh = huffman(cl), lengths = [];
        while (lengths.length < nlen + ndist) {
          var sym = decode(clh);
          if (sym < 16) {
            lengths.push(sym);
          } else {
            var value = 0, times;
            if (sym === 16) {
              if (!lengths.length) throw new Error('repeat with no length');
              value = lengths[lengths.length - 1];
              times = 3 + bits(2);
            } else {
              times = sym === 17 ? 3 + bits(3) : 11 + bits(7);
            }
            while (times--) lengths.push(value);
          }
        }
        lit = huffman(lengths.slice(0, nlen));
        dist = huffman(lengths.slice(nlen, nlen + ndist));
      } else {
        throw new Error('bad block type');
      }
      for (;;) {
        var s = decode(lit);
        if (s < 256) {
          out.push(s);
        } else if (s === 256) {
          break;
        } else {
          s -= 257;
          if (s >= 29) throw new Error('bad length code');
          var length = LBASE[s] + bits(LEXT[s]), d = decode(dist);
          if (d >= 30) throw new Error('bad distance code');
          var back = DBASE[d] + bits(DEXT[d]);
          if (back > out.length) throw new Error('distance too far back');
          for (var j = out.length - back; length--; j++) out.push(out[j]);
        }
      }
    } while (!last);
    return new Uint8Array(out);
  }
  function gunzip(bytes) {
    try {
      if (bytes.length < 18 || bytes[0] !== 0x1f || bytes[1] !== 0x8b || bytes[2] !== 8)
        throw new Error('not gzip');
      var flags = bytes[3], pos = 10;
      if (flags & 4) pos += 2 + (bytes[pos] | (bytes[pos + 1] << 8));
      if (flags & 8) while (pos < bytes.length && bytes[pos++]) {}
      if (flags & 16) while (pos < bytes.length && bytes[pos++]) {}
      if (flags & 2) pos += 2;
      return Promise.resolve(inflate(bytes, pos));
    } catch (e) {
      return Promise.reject(e);
    }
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
