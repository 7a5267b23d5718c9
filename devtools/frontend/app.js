// The reference front-end: connects to the program's event channel as its address says, shows
// every event, and calls the bridge.
(function () {
  'use strict';

  const params = new URLSearchParams(location.search);
  const wsPort = params.get('ws_port') || '8765';
  const wsSecure = params.get('ws_secure') === '1';
  const selftest = params.get('selftest') === '1';
  const MAX_EVENTS = 500;

  const $ = (id) => document.getElementById(id);
  let socket = null;
  let socketOpen = false;
  let reconnectDelay = 500;
  let eventCount = 0;
  const listeners = [];

  function setPill(el, on, text) {
    el.textContent = text;
    el.classList.toggle('on', on);
    el.classList.toggle('off', !on);
  }

  function showResult(text, isError) {
    const el = $('call-result');
    el.textContent = text;
    el.classList.toggle('error', !!isError);
  }

  function api() {
    return window.tarnwick && window.tarnwick.api;
  }

  // Resolves once the host's bridge object is there (it may arrive before or after this script).
  const bridgeReady = new Promise((resolve) => {
    if (window.tarnwick && window.tarnwick.ready) return resolve(api());
    window.addEventListener('tarnwickready', () => resolve(api()), { once: true });
  });

  function showEvent(msg) {
    eventCount += 1;
    $('event-count').textContent = String(eventCount);
    const li = document.createElement('li');
    const time = document.createElement('span');
    time.className = 'time';
    time.textContent = new Date().toLocaleTimeString();
    const type = document.createElement('span');
    type.className = 'type';
    type.textContent = msg.type;
    const data = document.createElement('span');
    data.textContent = JSON.stringify(msg.data);
    li.append(time, type, data);
    const list = $('events');
    list.prepend(li);
    while (list.children.length > MAX_EVENTS) list.lastChild.remove();
  }

  function handleEvent(msg) {
    showEvent(msg);
    if (msg.type === 'save_before_close') {
      // Nothing of ours is unsaved; tell the host at once so it does not wait.
      const a = api();
      if (a && a.notify_save_completed) a.notify_save_completed().catch(() => {});
    }
    listeners.forEach((fn) => fn(msg));
  }

  function connect() {
    const url = (wsSecure ? 'wss' : 'ws') + '://localhost:' + wsPort;
    try {
      socket = new WebSocket(url);
    } catch (e) {
      scheduleReconnect();
      return;
    }
    socket.onopen = () => {
      socketOpen = true;
      reconnectDelay = 500;
      setPill($('ws-status'), true, '事件通道: 已连接 ' + url);
      listeners.forEach((fn) => fn({ type: '__open' }));
    };
    socket.onmessage = (e) => {
      let msg;
      try {
        msg = JSON.parse(e.data);
      } catch (err) {
        return;
      }
      handleEvent(msg);
    };
    socket.onclose = () => {
      socketOpen = false;
      setPill($('ws-status'), false, '事件通道: 未连接（重试中）');
      scheduleReconnect();
    };
    socket.onerror = () => {};
  }

  // The program may start after the page, or restart: keep trying, but gently.
  function scheduleReconnect() {
    setTimeout(connect, reconnectDelay);
    reconnectDelay = Math.min(reconnectDelay * 2, 5000);
  }

  async function call(method, ...args) {
    const a = await bridgeReady;
    return a[method](...args);
  }

  $('send-event').addEventListener('click', async () => {
    let data;
    try {
      data = JSON.parse($('event-data').value || '{}');
    } catch (e) {
      showResult('数据不是合法的 JSON: ' + e.message, true);
      return;
    }
    try {
      await call('ws_broadcast', $('event-type').value, data);
      showResult('已广播 ' + $('event-type').value);
    } catch (e) {
      showResult('ws_broadcast 失败: ' + e.message, true);
    }
  });

  $('get-platform').addEventListener('click', async () => {
    try {
      showResult('get_platform → ' + JSON.stringify(await call('get_platform')));
    } catch (e) {
      showResult('get_platform 失败: ' + e.message, true);
    }
  });

  $('clear-events').addEventListener('click', () => {
    $('events').textContent = '';
    eventCount = 0;
    $('event-count').textContent = '0';
  });

  bridgeReady.then(async () => {
    setPill($('bridge-status'), true, '桥接: 就绪');
    try {
      $('platform').textContent = '平台: ' + (await call('get_platform'));
    } catch (e) {
      $('platform').textContent = '平台: ?';
    }
  });

  // Self-test (used by the GUI tests): once both the bridge and the socket are up, broadcast a
  // ping through the bridge; when this page's own socket delivers it back, answer with a pong
  // that carries what arrived, so an outside observer sees the whole round trip.
  if (selftest) {
    const nonce = Math.random().toString(36).slice(2);
    let pinged = false;
    const ping = async () => {
      if (pinged || !socketOpen) return;
      pinged = true;
      await call('ws_broadcast', 'selftest_ping', { nonce: nonce, text: '你好' });
    };
    listeners.push(async (msg) => {
      if (msg.type === '__open') return ping();
      if (msg.type === 'selftest_ping' && msg.data && msg.data.nonce === nonce) {
        const platform = await call('get_platform');
        await call('ws_broadcast', 'selftest_pong', { nonce: nonce, platform: platform, received: msg.data });
      }
    });
    bridgeReady.then(ping);
  }

  connect();
})();
