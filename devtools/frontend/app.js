// The reference front-end: connects to the program's event channel as its address says, shows
// every event, and calls the bridge. It owns the login (the host never keeps the token on disk),
// starts and ends broadcasts, edits the current viewers and shows the month history.
(function () {
  'use strict';

  const params = new URLSearchParams(location.search);
  const wsPort = params.get('ws_port') || '8765';
  const wsSecure = params.get('ws_secure') === '1';
  const selftest = params.get('selftest') === '1';
  // Drives the login screen and one broadcast by itself (a GUI test watches the back-end).
  const selftestLogin = params.get('selftest') === 'login';
  // Logs in, starts a broadcast and transcribes the test file `file` until a line shows.
  const selftestTranscribe = params.get('selftest') === 'transcribe';
  // Logs in and, with `work=1`, starts a broadcast, the test file `file`, the comments of the
  // room `room` and the overlay; then reports and does nothing more (the footprint benchmark).
  const selftestFootprint = params.get('selftest') === 'footprint';
  // The screen keeps the latest few hundred of each kind (the host keeps the transcript
  // itself): a long broadcast must not grow the page without end.
  const MAX_EVENTS = 500;
  const MAX_LINES = 500;

  const $ = (id) => document.getElementById(id);

  // A list that fills fast (events, comments) is drawn at most four times a second, newest
  // first, keeping `max` entries: the engine then paints a few frames a second instead of one
  // per event. Nothing is scheduled while nothing arrives.
  function batchedList(id, max) {
    let pending = [];
    let timer = null;
    const flush = () => {
      timer = null;
      const list = $(id);
      const fragment = document.createDocumentFragment();
      for (let i = pending.length - 1; i >= 0; --i) fragment.append(pending[i]);
      pending = [];
      list.prepend(fragment);
      while (list.children.length > max) list.lastChild.remove();
    };
    return {
      add(item) {
        pending.push(item);
        if (pending.length > max) pending.shift();
        if (!timer) timer = setTimeout(flush, 250);
      },
      clear() {
        pending = [];
        clearTimeout(timer);
        timer = null;
        $(id).textContent = '';
      },
    };
  }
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

  const eventList = batchedList('events', MAX_EVENTS);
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
    eventList.add(li);
  }

  function handleEvent(msg) {
    showEvent(msg);
    if (msg.type === 'save_before_close') {
      // The host waits at most 2 s for us: save what is unsaved within a shorter bound, then
      // release it whatever happened.
      const banner = $('closing-banner');
      banner.hidden = false;
      const a = api();
      const done = () => {
        banner.textContent = '程序正在关闭：数据已保存';
        if (a && a.notify_save_completed) a.notify_save_completed().catch(() => {});
      };
      if (viewersDirty) {
        Promise.race([saveViewers(), new Promise((r) => setTimeout(r, 1500))]).then(done, done);
      } else {
        done();
      }
    }
    if (msg.type === 'account_disabled') {
      const text = (msg.data && msg.data.message) || '账号已被禁用或登录已失效';
      logout(text);
    }
    listeners.forEach((fn) => fn(msg));
    // The other screens (ai.js) take their events from here.
    window.dispatchEvent(new CustomEvent('tarnwickevent', { detail: msg }));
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

  // For the screens: fails at once, with a message that says what is missing, when the page runs
  // without the host or the host lacks the method.
  async function callNow(method, ...args) {
    const a = api();
    if (!a) throw new Error('桥接未就绪（页面不在 Tarnwick 中运行？）');
    if (typeof a[method] !== 'function') throw new Error('程序未提供桥接方法 ' + method);
    return a[method](...args);
  }

  function say(id, text, isError) {
    const el = $(id);
    el.textContent = text;
    el.classList.toggle('error', !!isError);
  }

  // ---- login ---------------------------------------------------------------------------------

  const AUTH_KEY = 'tarnwick.auth';
  let auth = null; // {token, user}
  let viewers = [];
  let viewersDirty = false;
  let session = null; // {id, startTime}
  let tick = null;

  function storedAuth() {
    try {
      const value = JSON.parse(localStorage.getItem(AUTH_KEY) || 'null');
      return value && typeof value.token === 'string' && value.token ? value : null;
    } catch (e) {
      return null;
    }
  }

  function showLoggedIn(on) {
    $('login-panel').hidden = on;
    ['live-panel', 'viewers-panel', 'transcription-panel', 'history-panel'].forEach(
      (id) => ($(id).hidden = !on));
    $('logout').hidden = !on;
    const name = on && auth && auth.user ? auth.user.name || auth.user.account || '' : '';
    setPill($('user-status'), on, on ? '已登录' + (name ? ': ' + name : '') : '未登录');
  }

  async function handOver(token, user) {
    await callNow('set_auth_token', token, user || null);
    auth = { token: token, user: user || null };
    localStorage.setItem(AUTH_KEY, JSON.stringify(auth));
    showLoggedIn(true);
    refreshSession();
    loadHistory();
    loadDevices(false);
  }

  $('login-form').addEventListener('submit', async (e) => {
    e.preventDefault();
    const account = $('login-account').value.trim();
    const password = $('login-password').value;
    const server = $('login-server').value.trim();
    $('login-submit').disabled = true;
    say('login-result', '登录中…');
    try {
      const result = await callNow('login_to_server', account, password, server || null);
      if (!result || !result.success) {
        say('login-result', '登录失败: ' + ((result && result.error) || '未知错误'), true);
        return;
      }
      $('login-password').value = '';
      await handOver(result.token, result.user);
      say('login-result', '');
    } catch (err) {
      say('login-result', '登录失败: ' + err.message, true);
    } finally {
      $('login-submit').disabled = false;
    }
  });

  // Back to the login screen; `reason` is shown there (an account that was disabled, say).
  async function logout(reason) {
    localStorage.removeItem(AUTH_KEY);
    auth = null;
    stopTimer();
    session = null;
    viewers = [];
    viewersDirty = false;
    showLoggedIn(false);
    say('login-result', reason || '', !!reason);
    try {
      await callNow('logout_from_server');
    } catch (err) {
      if (!reason) say('login-result', '退出登录失败: ' + err.message, true);
    }
  }

  $('logout').addEventListener('click', () => logout());

  // ---- broadcast -----------------------------------------------------------------------------

  function formatDuration(seconds) {
    seconds = Math.max(0, Math.floor(seconds || 0));
    const h = Math.floor(seconds / 3600);
    const m = Math.floor((seconds % 3600) / 60);
    const s = seconds % 60;
    const two = (n) => String(n).padStart(2, '0');
    return (h ? h + ':' : '') + two(m) + ':' + two(s);
  }

  function formatTime(iso) {
    if (!iso) return '—';
    const d = new Date(iso);
    return isNaN(d) ? String(iso) : d.toLocaleString();
  }

  function elapsedSeconds() {
    if (!session || !session.startTime) return 0;
    const start = new Date(session.startTime).getTime();
    return isNaN(start) ? 0 : (Date.now() - start) / 1000;
  }

  function stopTimer() {
    if (tick) clearInterval(tick);
    tick = null;
  }

  function showSession() {
    const live = !!(session && session.id !== null && session.id !== undefined);
    $('live-state').textContent = live ? '直播中' : '未开播';
    $('live-state').classList.toggle('live', live);
    $('session-id').textContent = live ? String(session.id) : '—';
    $('session-start').textContent = live ? formatTime(session.startTime) : '—';
    $('session-elapsed').textContent = live ? formatDuration(elapsedSeconds()) : '—';
    $('start-broadcast').disabled = live;
    $('end-broadcast').disabled = !live;
    stopTimer();
    if (live) {
      tick = setInterval(() => {
        $('session-elapsed').textContent = formatDuration(elapsedSeconds());
      }, 1000);
    }
  }

  async function refreshSession() {
    try {
      const info = await callNow('get_current_session_info');
      session = info ? { id: info.id, startTime: info.startTime } : null;
      showSession();
      if (session) loadViewers();
      else renderViewers([]);
    } catch (err) {
      say('live-result', '读取场次失败: ' + err.message, true);
    }
  }

  $('refresh-session').addEventListener('click', refreshSession);

  $('start-broadcast').addEventListener('click', async () => {
    $('start-broadcast').disabled = true;
    try {
      const result = await callNow('start_broadcast');
      if (!result || !result.success) {
        say('live-result', '开始直播失败: ' + ((result && result.message) || '未知错误'), true);
        $('start-broadcast').disabled = false;
        return;
      }
      say('live-result', result.message || '已开始直播');
      session = { id: result.sessionId, startTime: result.startTime };
      if (session.id === null || session.id === undefined) {
        // Another start is in flight; its session shows up on the next refresh.
        setTimeout(refreshSession, 1000);
      }
      showSession();
      loadViewers();
    } catch (err) {
      say('live-result', '开始直播失败: ' + err.message, true);
      $('start-broadcast').disabled = false;
    }
  });

  $('end-broadcast').addEventListener('click', async () => {
    $('end-broadcast').disabled = true;
    const duration = Math.floor(elapsedSeconds());
    try {
      if (viewersDirty) await saveViewers();
      const ok = await callNow('end_broadcast', duration);
      say('live-result', ok ? '直播已结束，时长 ' + formatDuration(duration) : '没有正在进行的直播场次', !ok);
      session = null;
      showSession();
      renderViewers([]);
      loadHistory();
    } catch (err) {
      say('live-result', '结束直播失败: ' + err.message, true);
      $('end-broadcast').disabled = false;
    }
  });

  // ---- viewers -------------------------------------------------------------------------------

  function parseList(text) {
    const value = typeof text === 'string' ? JSON.parse(text || '[]') : text;
    return Array.isArray(value) ? value : [];
  }

  function renderViewers(list) {
    viewers = list.map((v) => ({
      id: v.id,
      name: v.name || '',
      background: v.background || '',
      isFinished: !!(v.isFinished !== undefined ? v.isFinished : v.is_finished),
      finalDuration: v.finalDuration !== undefined ? v.finalDuration : v.final_duration || 0,
      viewerType: v.viewerType || v.viewer_type || 'ONLINE',
      lines: Array.isArray(v.transcript) ? v.transcript.length : 0,
    }));
    viewersDirty = false;
    $('viewer-count').textContent = String(viewers.length);
    const body = $('viewers').querySelector('tbody');
    body.textContent = '';
    if (!viewers.length) {
      const tr = document.createElement('tr');
      const td = document.createElement('td');
      td.colSpan = 5;
      td.className = 'empty';
      td.textContent = session ? '还没有观众（开始转录时程序会创建）' : '未开播';
      tr.append(td);
      body.append(tr);
      return;
    }
    viewers.forEach((v) => {
      const tr = document.createElement('tr');
      const cell = (el) => {
        const td = document.createElement('td');
        td.append(el);
        tr.append(td);
        return el;
      };
      const name = cell(document.createElement('input'));
      name.value = v.name;
      name.addEventListener('input', () => { v.name = name.value; viewersDirty = true; });
      const bg = cell(document.createElement('input'));
      bg.value = v.background;
      bg.addEventListener('input', () => { v.background = bg.value; viewersDirty = true; });
      const type = cell(document.createElement('select'));
      [['ONLINE', '连麦'], ['ONSITE', '现场']].forEach(([value, label]) => {
        const o = document.createElement('option');
        o.value = value;
        o.textContent = label;
        type.append(o);
      });
      type.value = v.viewerType;
      type.addEventListener('change', () => { v.viewerType = type.value; viewersDirty = true; });
      const done = cell(document.createElement('input'));
      done.type = 'checkbox';
      done.checked = v.isFinished;
      done.addEventListener('change', () => { v.isFinished = done.checked; viewersDirty = true; });
      const lines = cell(document.createElement('span'));
      lines.textContent = String(v.lines);
      body.append(tr);
    });
  }

  async function loadViewers() {
    if (!session || session.id === null || session.id === undefined) return renderViewers([]);
    try {
      renderViewers(parseList(await callNow('load_viewers_data', session.id)));
      say('viewers-result', '');
    } catch (err) {
      say('viewers-result', '读取观众失败: ' + err.message, true);
    }
  }

  async function saveViewers() {
    const list = viewers.map((v) => ({
      id: v.id,
      name: v.name || null,
      background: v.background || null,
      isFinished: v.isFinished,
      finalDuration: v.finalDuration,
      viewerType: v.viewerType,
    }));
    try {
      const ok = await callNow('save_viewers_data', JSON.stringify(list));
      if (ok) viewersDirty = false;
      say('viewers-result', ok ? '已保存 ' + list.length + ' 位观众' : '保存失败', !ok);
    } catch (err) {
      say('viewers-result', '保存观众失败: ' + err.message, true);
    }
  }

  $('load-viewers').addEventListener('click', loadViewers);
  $('save-viewers').addEventListener('click', saveViewers);

  // ---- transcription -------------------------------------------------------------------------

  let transcribing = false;
  // The viewer of a paused run: starting again continues with it instead of making a new one.
  let pausedViewer = null;
  let currentViewer = null;

  function showTranscribing(on, label) {
    transcribing = on;
    $('transcription-state').textContent = label || (on ? '转录中' : '未开始');
    $('transcription-state').classList.toggle('live', on);
    $('start-transcription').disabled = on;
    $('pause-transcription').disabled = !on;
    $('stop-transcription').disabled = !on;
  }

  function renderDevices(list) {
    const box = $('devices');
    box.textContent = '';
    if (!list.length) {
      const p = document.createElement('p');
      p.className = 'empty';
      p.textContent = '没有检测到音频输入设备（可改用测试文件）';
      box.append(p);
      return;
    }
    list.forEach((d, i) => {
      const label = document.createElement('label');
      label.className = 'inline';
      const check = document.createElement('input');
      check.type = 'checkbox';
      check.className = 'device';
      check.value = String(d.index);
      check.checked = i === 0;
      const name = document.createElement('span');
      name.textContent = d.name + (d.type ? '（' + d.type + '）' : '');
      const speaker = document.createElement('input');
      speaker.className = 'speaker';
      speaker.placeholder = '说话人（设备' + d.index + '）';
      speaker.dataset.device = String(d.index);
      // A level meter per device, fed by audio_level while recording.
      const meter = document.createElement('meter');
      meter.className = 'level';
      meter.min = -60;
      meter.max = 0;
      meter.low = -30;
      meter.high = -6;
      meter.optimum = -18;
      meter.value = -60;
      meter.dataset.device = String(d.index);
      meter.title = '输入电平';
      label.append(check, name, speaker, meter);
      box.append(label);
    });
  }

  async function loadDevices(reload) {
    try {
      if (reload) await callNow('load_audio_devices');
      const list = await callNow('get_audio_devices');
      renderDevices(Array.isArray(list) ? list : []);
    } catch (err) {
      say('transcription-result', '读取设备失败: ' + err.message, true);
    }
  }

  function addLine(line) {
    const li = document.createElement('li');
    const time = document.createElement('span');
    time.className = 'time';
    time.textContent = (line.timestamp || '').slice(11);
    const speaker = document.createElement('span');
    speaker.className = 'speaker';
    speaker.textContent = line.speaker || '';
    const text = document.createElement('span');
    text.textContent = line.text || '';
    li.append(time, speaker, text);
    li.dataset.id = line.id || '';
    const list = $('transcript');
    list.append(li);
    while (list.children.length > MAX_LINES) list.firstChild.remove();
    list.scrollTop = list.scrollHeight;
  }

  listeners.push((msg) => {
    if (msg.type === 'audio_level' && msg.data) {
      const meter = document.querySelector('meter.level[data-device="' + Number(msg.data.device_id) + '"]');
      if (meter) {
        meter.value = Math.max(-60, Number(msg.data.peak));
        meter.title = '峰值 ' + msg.data.peak + ' dBFS · RMS ' + msg.data.rms + ' dBFS';
      }
    }
    if (msg.type === 'transcript_update' && msg.data) addLine(msg.data);
    if (msg.type === 'transcript_pending' && msg.data) {
      $('pending-line').textContent = msg.data.text ? (msg.data.speaker || '') + ': ' + msg.data.text : '';
    }
  });

  $('load-devices').addEventListener('click', () => loadDevices(true));

  $('start-transcription').addEventListener('click', async () => {
    const testMode = $('test-mode').checked;
    const file = $('test-file').value.trim();
    const selected = Array.from(document.querySelectorAll('#devices input.device:checked')).map(
      (c) => Number(c.value));
    const speakers = {};
    document.querySelectorAll('#devices input.speaker').forEach((input) => {
      if (input.value.trim()) speakers[input.dataset.device] = input.value.trim();
    });
    $('start-transcription').disabled = true;
    say('transcription-result', '启动中…');
    try {
      const result = await callNow('start_transcription', selected, speakers, testMode,
        testMode && file ? file : null, $('viewer-name').value.trim() || null, pausedViewer);
      if (!result || !result.success) {
        say('transcription-result', '开始转录失败: ' + ((result && result.message) || '未知错误'), true);
        $('start-transcription').disabled = false;
        return;
      }
      pausedViewer = null;
      currentViewer = result.viewer_id;
      say('transcription-result', '观众 ' + result.viewer_id + (testMode && file ? ' · 播放测试文件' : ''));
      showTranscribing(true);
      refreshSession();
    } catch (err) {
      say('transcription-result', '开始转录失败: ' + err.message, true);
      $('start-transcription').disabled = false;
    }
  });

  async function stopTranscription(clearHistory) {
    $('pause-transcription').disabled = true;
    $('stop-transcription').disabled = true;
    say('transcription-result', clearHistory ? '停止中…' : '暂停中…');
    try {
      const ok = await callNow('stop_transcription', clearHistory);
      if (!ok) {
        say('transcription-result', '停止转录失败', true);
        showTranscribing(true);
        return;
      }
      pausedViewer = clearHistory ? null : currentViewer;
      if (clearHistory) $('transcript').textContent = '';
      $('pending-line').textContent = '';
      showTranscribing(false, clearHistory ? '未开始' : '已暂停');
      say('transcription-result', clearHistory ? '已停止' : '已暂停（开始转录会继续当前观众）');
      loadViewers();
    } catch (err) {
      say('transcription-result', '停止转录失败: ' + err.message, true);
      showTranscribing(true);
    }
  }

  $('pause-transcription').addEventListener('click', () => stopTranscription(false));
  $('stop-transcription').addEventListener('click', () => stopTranscription(true));

  $('toggle-overlay').addEventListener('click', async () => {
    try {
      const result = await callNow('toggle_overlay');
      say('transcription-result', result && result.error ? '悬浮字幕: ' + result.error
        : '悬浮字幕' + (result && result.visible ? '已显示' : '已隐藏'), !!(result && result.error));
    } catch (err) {
      say('transcription-result', '悬浮字幕失败: ' + err.message, true);
    }
  });

  // Every feed's latest state; a feed that is not connected is named on the status line.
  const feeds = {};
  const FEED_TEXT = { connected: '已连接', reconnecting: '重连中', silent: '无数据', failed: '连接失败', stopped: '已停止' };
  function feedName(source) {
    if (source === 'test_file') return '测试文件';
    if (source.startsWith('device_')) return '设备' + source.slice(7);
    if (source === 'douyin_monitor') return '抖音监听页面';
    if (source === 'wechat_monitor') return '微信监听页面';
    return '弹幕 ' + source;
  }
  function showFeeds() {
    const troubled = Object.values(feeds).filter((f) => f.state !== 'connected' && f.state !== 'stopped');
    $('feed-line').textContent = troubled.map((f) =>
      feedName(f.source) + ' ' + (FEED_TEXT[f.state] || f.state) + (f.detail ? '：' + f.detail : '')).join(' · ');
    $('feed-line').classList.toggle('error', troubled.some((f) => f.state === 'failed'));
  }
  listeners.push((msg) => {
    if (msg.type !== 'feed_status' || !msg.data || !msg.data.source) return;
    feeds[msg.data.source] = msg.data;
    showFeeds();
    // A test file that reached its end, or could not go on, is no longer being transcribed.
    if (msg.data.source === 'test_file' && (msg.data.state === 'stopped' || msg.data.state === 'failed')) {
      showTranscribing(false, msg.data.state === 'stopped' ? '测试文件已转录完毕' : '测试文件转录失败');
      say('transcription-result', feedName('test_file') + ' ' + FEED_TEXT[msg.data.state] +
        (msg.data.detail ? '：' + msg.data.detail : ''), msg.data.state === 'failed');
    }
  });

  // The overlay's style: read when the box opens, applied at once on the overlay.
  function showOverlayStyle(style) {
    if (!style) return;
    $('style-font-size').value = style.font_size;
    if (/^#[0-9a-f]{6}$/i.test(style.text_color)) $('style-text-color').value = style.text_color;
    if (/^#[0-9a-f]{6}$/i.test(style.outline_color)) $('style-outline-color').value = style.outline_color;
    $('style-background-opacity').value = style.background_opacity;
    $('style-lines').value = style.lines;
    $('style-align').value = style.align;
  }
  $('overlay-style').addEventListener('toggle', async () => {
    if (!$('overlay-style').open) return;
    try {
      showOverlayStyle(await callNow('get_overlay_style'));
    } catch (err) {
      say('transcription-result', '读取字幕样式失败: ' + err.message, true);
    }
  });
  $('apply-overlay-style').addEventListener('click', async () => {
    const style = {
      font_size: Number($('style-font-size').value),
      text_color: $('style-text-color').value,
      outline_color: $('style-outline-color').value,
      background_opacity: Number($('style-background-opacity').value),
      lines: Number($('style-lines').value),
      align: $('style-align').value,
    };
    try {
      const result = await callNow('set_overlay_style', style);
      const ok = !!(result && result.success);
      say('transcription-result', ok ? '字幕样式已应用' : '字幕样式失败: ' + ((result && (result.error || result.message)) || '未知错误'), !ok);
    } catch (err) {
      say('transcription-result', '字幕样式失败: ' + err.message, true);
    }
  });

  $('save-transcript').addEventListener('click', async () => {
    const name = $('save-name').value.trim() || 'transcript.txt';
    try {
      const ok = await callNow('save_transcript', name);
      say('transcription-result', ok ? '已保存到 out/' + name : '保存失败', !ok);
    } catch (err) {
      say('transcription-result', '保存失败: ' + err.message, true);
    }
  });

  // The health view: asked once a second while its box is open.
  function ageText(ms) {
    return ms === null || ms === undefined ? '—' : (ms / 1000).toFixed(1) + ' 秒前';
  }
  function renderHealth(h) {
    const rows = [];
    (h.devices || []).forEach((d) => {
      rows.push('设备' + d.device_id + '（' + d.speaker + '）: 电平 ' +
        (d.level ? d.level.peak + ' dBFS' : '—') + ' · 已发送 ' + d.frames_sent + ' 帧 · 上次结果 ' +
        ageText(d.last_result_age_ms) + ' · 重连 ' + d.reconnects + ' 次' +
        (d.stop_reason ? ' · 停止原因 ' + d.stop_reason : ''));
    });
    (h.comment_sources || []).forEach((c) => {
      rows.push('弹幕 ' + c.source + ': ' + (c.state || '—') + ' · 近一分钟 ' + c.comments_last_minute +
        ' 条 · 上一条 ' + ageText(c.last_comment_age_ms));
    });
    (h.feeds || []).forEach((f) => {
      rows.push(feedName(f.source) + ': ' + (FEED_TEXT[f.state] || f.state) + (f.detail ? '（' + f.detail + '）' : '') +
        ' · 自 ' + new Date(f.since).toLocaleTimeString());
    });
    if (h.event_channel) {
      rows.push('事件通道: ' + h.event_channel.clients + ' 个连接 · 已丢弃 ' + h.event_channel.dropped_clients);
    }
    const hand = h.handoffs || {};
    [['transcript_update', '结果→字幕'], ['danmaku_message', '帧→弹幕']].forEach(([key, label]) => {
      const x = hand[key];
      if (x) rows.push(label + ': 中位 ' + x.median_ms.toFixed(2) + ' ms · p99 ' + x.p99_ms.toFixed(2) + ' ms（' + x.count + ' 次）');
    });
    const list = $('health-list');
    list.textContent = '';
    rows.forEach((text) => {
      const li = document.createElement('li');
      li.textContent = text;
      list.append(li);
    });
  }
  // Read once a second while the view is open; a closed view costs no wake-ups.
  let healthTimer = null;
  async function refreshHealth() {
    try {
      renderHealth(await callNow('get_diagnostics'));
    } catch (err) {
      $('health-list').textContent = '读取状态失败: ' + err.message;
    }
  }
  $('health').addEventListener('toggle', () => {
    clearInterval(healthTimer);
    healthTimer = null;
    if (!$('health').open) return;
    refreshHealth();
    healthTimer = setInterval(refreshHealth, 1000);
  });

  // The file name's stem with the chosen format's extension.
  $('export-transcript').addEventListener('click', async () => {
    const format = $('export-format').value;
    const stem = ($('save-name').value.trim() || 'transcript').replace(/\.[^./\\]*$/, '');
    const name = stem + '.' + format;
    try {
      const result = await callNow('export_transcript', format, name);
      const ok = !!(result && result.success);
      say('transcription-result', ok ? '已导出到 out/' + name : '导出失败: ' + ((result && result.error) || '未知错误'), !ok);
    } catch (err) {
      say('transcription-result', '导出失败: ' + err.message, true);
    }
  });

  $('clear-transcript').addEventListener('click', async () => {
    try {
      const ok = await callNow('clear_transcript');
      if (ok) {
        $('transcript').textContent = '';
        $('pending-line').textContent = '';
        pausedViewer = null;
        showTranscribing(false);
      }
      say('transcription-result', ok ? '转录已清空' : '清空失败', !ok);
    } catch (err) {
      say('transcription-result', '清空失败: ' + err.message, true);
    }
  });

  // ---- month history -------------------------------------------------------------------------

  (function () {
    const now = new Date();
    $('history-month').value = now.getFullYear() + '-' + String(now.getMonth() + 1).padStart(2, '0');
  })();

  async function monthSessions(year, month) {
    const a = api();
    if (a && typeof a.get_history_sessions === 'function') {
      return parseList(await a.get_history_sessions(year, month));
    }
    return parseList(await callNow('get_sessions_by_month', year, month));
  }

  async function loadHistory() {
    const [y, m] = ($('history-month').value || '').split('-').map(Number);
    if (!y || !m) return say('history-result', '请选择月份', true);
    const list = $('history');
    try {
      const sessions = await monthSessions(y, m);
      list.textContent = '';
      $('history-detail').hidden = true;
      if (!sessions.length) {
        const li = document.createElement('li');
        li.className = 'empty';
        li.textContent = y + ' 年 ' + m + ' 月没有直播场次';
        list.append(li);
      }
      sessions.forEach((s) => {
        const li = document.createElement('li');
        const button = document.createElement('button');
        button.className = 'link';
        button.textContent = formatTime(s.start_time || s.startTime) + ' · ' +
          (s.duration !== null && s.duration !== undefined ? formatDuration(s.duration) : '进行中') +
          (s.viewer_count !== undefined ? ' · ' + s.viewer_count + ' 位观众' : '');
        button.addEventListener('click', () => showHistorySession(s));
        li.append(button);
        list.append(li);
      });
      say('history-result', '');
    } catch (err) {
      say('history-result', '读取历史失败: ' + err.message, true);
    }
  }

  async function showHistorySession(s) {
    $('history-detail').hidden = false;
    $('history-detail-title').textContent = '场次 ' + s.id + ' · ' + formatTime(s.start_time || s.startTime);
    const list = $('history-viewers');
    list.textContent = '';
    try {
      const people = parseList(await callNow('load_viewers_data', s.id));
      if (!people.length) {
        const li = document.createElement('li');
        li.className = 'empty';
        li.textContent = '没有观众记录';
        list.append(li);
      }
      people.forEach((v) => {
        const li = document.createElement('li');
        const lines = Array.isArray(v.transcript) ? v.transcript.length : 0;
        li.textContent = (v.name || '未命名') + ' · ' + (v.viewer_type || v.viewerType || '') +
          ' · ' + lines + ' 行转录' + (v.background ? ' · ' + v.background : '');
        list.append(li);
      });
    } catch (err) {
      say('history-result', '读取场次观众失败: ' + err.message, true);
    }
  }

  $('load-history').addEventListener('click', loadHistory);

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
    eventList.clear();
    eventCount = 0;
    $('event-count').textContent = '0';
  });

  // ---- live comments -------------------------------------------------------------------------

  // The host asks this page to sign its live-room connection: getDouyinSignature(stub) must give
  // the signature text as the expression's value. The development stack's room accepts the stub
  // read backwards; a real deployment puts the site's signing routine here.
  window.getDouyinSignature = function (stub) {
    return String(stub).split('').reverse().join('');
  };

  const MAX_COMMENTS = 300;
  const commentList = batchedList('danmaku-list', MAX_COMMENTS);
  // Per viewer their latest comments, for the viewers most recently heard from.
  const MAX_COMMENTS_PER_VIEWER = 50;
  const MAX_VIEWERS_REMEMBERED = 1000;
  const commentsByUser = new Map(); // user_id -> [comment], least recently heard first
  let shownViewer = null;

  function setDanmakuState(text, on) {
    const el = $('danmaku-state');
    el.textContent = text;
    el.classList.toggle('on', !!on);
  }

  function showViewer(userId) {
    const list = commentsByUser.get(userId) || [];
    if (!list.length) return;
    shownViewer = userId;
    $('danmaku-viewer').hidden = false;
    $('danmaku-viewer-title').textContent = list[0].username + ' 的弹幕 (' + list.length + ')';
    say('danmaku-viewer-result', '');
    const ul = $('danmaku-viewer-comments');
    ul.textContent = '';
    list.forEach((c) => {
      const li = document.createElement('li');
      const text = document.createElement('span');
      text.textContent = new Date(Number(c.timestamp) || Date.now()).toLocaleTimeString() + '  ' + c.content;
      const answer = document.createElement('button');
      answer.className = 'secondary tiny';
      answer.textContent = '回答这条';
      answer.addEventListener('click', async () => {
        try {
          say('danmaku-viewer-result', '生成回答中…');
          const result = await callNow('generate_answer_for_message', c.id, c.content);
          say('danmaku-viewer-result', typeof result === 'string' ? result : JSON.stringify(result));
        } catch (err) {
          say('danmaku-viewer-result', '回答失败: ' + err.message, true);
        }
      });
      li.append(text, answer);
      ul.append(li);
    });
  }

  function addComment(c) {
    if (!c || !c.content) return;
    if (c.user_id) {
      const list = commentsByUser.get(c.user_id) || [];
      list.push(c);
      if (list.length > MAX_COMMENTS_PER_VIEWER) list.shift();
      commentsByUser.delete(c.user_id);
      commentsByUser.set(c.user_id, list);
      for (const userId of commentsByUser.keys()) {
        if (commentsByUser.size <= MAX_VIEWERS_REMEMBERED) break;
        if (userId !== shownViewer) commentsByUser.delete(userId);
      }
    }
    const li = document.createElement('li');
    const avatar = document.createElement('img');
    avatar.className = 'avatar';
    avatar.alt = '';
    if (Array.isArray(c.avatarThumb) && c.avatarThumb.length) avatar.src = c.avatarThumb[0];
    const who = document.createElement(c.user_id ? 'a' : 'span');
    who.className = 'who';
    who.textContent = c.username || '匿名';
    if (c.user_id) {
      who.href = '#';
      who.addEventListener('click', (e) => {
        e.preventDefault();
        showViewer(c.user_id);
      });
    }
    const text = document.createElement('span');
    text.textContent = c.content;
    li.append(avatar, who, text);
    commentList.add(li);
    if (shownViewer === c.user_id) showViewer(c.user_id);
  }

  function clearComments() {
    commentList.clear();
    commentsByUser.clear();
    shownViewer = null;
    $('danmaku-viewer').hidden = true;
  }

  listeners.push((msg) => {
    if (msg.type === 'danmaku_message') addComment(msg.data);
    if (msg.type === 'danmaku_clear') clearComments();
    if (msg.type === 'douyin_monitor_status' && msg.data) {
      setDanmakuState(msg.data.running ? '已连接 ' + (msg.data.room_id || msg.data.room_url || '') : '未连接',
        msg.data.running);
    }
  });

  $('danmaku-start').addEventListener('click', async () => {
    const url = $('danmaku-url').value.trim();
    if (!url) return say('danmaku-result', '请先填写直播间地址', true);
    say('danmaku-result', '连接中…');
    try {
      const result = await callNow('start_danmaku', url);
      say('danmaku-result', (result && result.message) || '', !(result && result.success));
      refreshMonitors();
    } catch (err) {
      say('danmaku-result', '开始失败: ' + err.message, true);
    }
  });

  $('danmaku-stop').addEventListener('click', async () => {
    try {
      const result = await callNow('stop_danmaku');
      say('danmaku-result', (result && result.message) || '', !(result && result.success));
    } catch (err) {
      say('danmaku-result', '停止失败: ' + err.message, true);
    }
  });

  // ---- the floating comment window ----------------------------------------------------------

  function setDanmakuWindowState(visible, text) {
    const el = $('danmaku-window-state');
    el.textContent = '弹幕窗口: ' + (text || (visible ? '显示中' : '未显示'));
    el.classList.toggle('live', !!visible);
  }

  listeners.push((msg) => {
    if (msg.type === 'danmaku_window_created') setDanmakuWindowState(true);
    if (msg.type === 'danmaku_window_closed') setDanmakuWindowState(false);
    if (msg.type === 'danmaku_window_error') {
      setDanmakuWindowState(false, '创建失败');
      say('danmaku-result', '弹幕窗口创建失败: ' + ((msg.data && msg.data.error) || ''), true);
    }
  });

  $('toggle-danmaku-window').addEventListener('click', async () => {
    try {
      const result = await callNow('toggle_danmaku_window');
      if (result && result.message) say('danmaku-result', result.message, !result.success);
      // Where the window is made on demand, "visible" stays false until danmaku_window_created.
      if (result && result.success) setDanmakuWindowState(result.visible, result.visible ? null : result.message);
    } catch (err) {
      say('danmaku-result', '弹幕窗口失败: ' + err.message, true);
    }
  });

  // The host asks this page to drain its window-creation queue by running
  // window.tarnwick.api.process_window_queue() here. An ask that came while the page was still
  // loading found no bridge, so the page drains once when the bridge arrives.
  bridgeReady.then(() => {
    const a = api();
    if (a && typeof a.process_window_queue === 'function') a.process_window_queue().catch(() => {});
  });

  $('danmaku-viewer-close').addEventListener('click', () => {
    shownViewer = null;
    $('danmaku-viewer').hidden = true;
  });

  $('danmaku-background').addEventListener('click', async () => {
    const list = commentsByUser.get(shownViewer) || [];
    if (!list.length) return;
    try {
      say('danmaku-viewer-result', '分析中…');
      const result = await callNow('extract_background_from_danmaku', shownViewer,
        list.map((c) => ({ content: c.content })));
      say('danmaku-viewer-result', result || '（没有得到背景）');
    } catch (err) {
      say('danmaku-viewer-result', '背景分析失败: ' + err.message, true);
    }
  });

  // ---- the page-hooked monitors: the Douyin window (hidden for a room, shown for a login) and
  // the WeChat Channels console ----

  function setCount(id, text, on) {
    const el = $(id);
    el.textContent = text;
    el.classList.toggle('on', !!on);
  }

  async function refreshMonitors() {
    try {
      if (api() && api().get_douyin_monitor_status) {
        const douyin = await call('get_douyin_monitor_status');
        setCount('douyin-monitor-state', douyin && douyin.running ? '运行中' : '未运行',
          douyin && douyin.running);
      }
      if (api() && api().get_wechat_monitor_status) {
        const wechat = await call('get_wechat_monitor_status');
        setCount('wechat-monitor-state', wechat && wechat.running ? '运行中' : '未运行',
          wechat && wechat.running);
      }
    } catch (e) {
      /* the states are only hints */
    }
  }

  listeners.push((msg) => {
    const d = msg.data || {};
    if (msg.type === 'douyin_login_status') {
      setCount('douyin-login-state', d.need_login ? '登录: 需要登录（窗口已弹出）' : '登录: 已登录',
        !d.need_login);
    } else if (msg.type === 'douyin_hook_status') {
      setCount('douyin-hook-state', '拦截器: ' + (d.status || '') + (d.message ? ' ' + d.message : ''),
        d.status === 'hooked');
    } else if (msg.type === 'douyin_live_ended') {
      say('monitor-notice', '抖音: ' + (d.reason || '直播已结束'), true);
    } else if (msg.type === 'douyin_window_closed') {
      say('monitor-notice', '抖音窗口已隐藏，监听继续');
    } else if (msg.type === 'wechat_login_status') {
      setCount('wechat-login-state', d.need_login ? '登录: 请在微信窗口扫码登录' : '登录: 已登录',
        !d.need_login);
    } else if (msg.type === 'wechat_window_closed') {
      say('monitor-notice', '微信窗口已隐藏，监听继续');
    } else if (msg.type !== 'douyin_monitor_status') {
      return;
    }
    refreshMonitors();
  });

  function monitorButton(id, method) {
    $(id).addEventListener('click', async () => {
      try {
        const result = await callNow(method);
        say('monitor-notice', (result && result.message) || '', !(result && result.success));
      } catch (err) {
        say('monitor-notice', method + ' 失败: ' + err.message, true);
      }
      refreshMonitors();
    });
  }
  monitorButton('douyin-monitor-open', 'start_douyin_monitor');
  monitorButton('douyin-monitor-stop', 'stop_douyin_monitor');
  monitorButton('wechat-monitor-start', 'start_wechat_monitor');
  monitorButton('wechat-monitor-stop', 'stop_wechat_monitor');
  bridgeReady.then(refreshMonitors);

  // The last room address the user chose, kept on the back-end; the development room otherwise.
  bridgeReady.then(async () => {
    let saved = '';
    try {
      if (api() && api().get_saved_danmaku_url) saved = await call('get_saved_danmaku_url');
    } catch (e) {
      saved = '';
    }
    if (!$('danmaku-url').value) $('danmaku-url').value = saved || 'http://127.0.0.1:3008/646454278948';
    try {
      if (api() && api().get_danmaku_status) {
        const status = await call('get_danmaku_status');
        if (status && status.running) setDanmakuState('已连接 ' + (status.room_id || ''), true);
      }
    } catch (e) {
      /* the status is only a hint */
    }
  });

  // A token from an earlier run goes back to the host before anything needs the back-end. The
  // self-test leaves the login alone, so it exercises only the bridge and the event channel.
  bridgeReady.then(async () => {
    const saved = selftest ? null : storedAuth();
    if (!saved) return;
    try {
      await handOver(saved.token, saved.user);
    } catch (err) {
      say('login-result', '恢复登录失败: ' + err.message, true);
    }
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

  const until = (condition) =>
    new Promise((resolve, reject) => {
      const deadline = Date.now() + 20000;
      const poll = () => {
        if (condition()) return resolve();
        if (Date.now() > deadline) return reject(new Error('self-test timed out'));
        setTimeout(poll, 50);
      };
      poll();
    });

  if (selftestLogin) {
    bridgeReady.then(async () => {
      try {
        $('login-account').value = 'demo';
        $('login-password').value = 'demo';
        $('login-form').requestSubmit();
        await until(() => !$('live-panel').hidden && !$('start-broadcast').disabled);
        $('start-broadcast').click();
        await until(() => !$('end-broadcast').disabled);
        $('end-broadcast').click();
        await until(() => !$('start-broadcast').disabled && $('end-broadcast').disabled);
        await call('ws_broadcast', 'selftest_login_done', { ok: true });
      } catch (err) {
        await call('ws_broadcast', 'selftest_login_done', { ok: false, error: err.message });
      }
    });
  }

  if (selftestTranscribe) {
    bridgeReady.then(async () => {
      try {
        $('login-account').value = 'demo';
        $('login-password').value = 'demo';
        $('login-form').requestSubmit();
        await until(() => !$('live-panel').hidden && !$('start-broadcast').disabled);
        $('start-broadcast').click();
        await until(() => !$('end-broadcast').disabled);
        $('test-mode').checked = true;
        $('test-file').value = params.get('file') || '';
        $('viewer-name').value = '自测观众';
        $('start-transcription').click();
        await until(() => $('transcript').children.length > 0 ||
          $('transcription-result').classList.contains('error'));
        if (!$('transcript').children.length) throw new Error($('transcription-result').textContent);
        const lines = Array.from($('transcript').children).map((li) => li.lastChild.textContent);
        const overlay = await call('toggle_overlay');
        await call('ws_broadcast', 'selftest_transcribe_done', { ok: true, lines: lines, overlay: overlay });
      } catch (err) {
        await call('ws_broadcast', 'selftest_transcribe_done', { ok: false, error: err.message });
      }
    });
  }

  if (selftestFootprint) {
    bridgeReady.then(async () => {
      try {
        $('login-account').value = 'demo';
        $('login-password').value = 'demo';
        $('login-form').requestSubmit();
        await until(() => !$('live-panel').hidden && !$('start-broadcast').disabled);
        let overlay = null;
        if (params.get('work') === '1') {
          $('start-broadcast').click();
          await until(() => !$('end-broadcast').disabled);
          $('test-mode').checked = true;
          $('test-file').value = params.get('file') || '';
          $('start-transcription').click();
          await until(() => !$('stop-transcription').disabled ||
            $('transcription-result').classList.contains('error'));
          if ($('transcription-result').classList.contains('error')) {
            throw new Error($('transcription-result').textContent);
          }
          const started = await call('start_danmaku', params.get('room') || '');
          if (!started || !started.success) throw new Error('start_danmaku: ' + JSON.stringify(started));
          overlay = await call('toggle_overlay');
          if (!overlay || !overlay.visible) throw new Error('toggle_overlay: ' + JSON.stringify(overlay));
        }
        // The report goes out once the benchmark listens beside this page.
        const deadline = Date.now() + 20000;
        for (;;) {
          const health = await call('get_diagnostics');
          if (health && health.event_channel && health.event_channel.clients >= 2) break;
          if (Date.now() > deadline) throw new Error('nobody listens on the event channel');
          await new Promise((r) => setTimeout(r, 100));
        }
        await call('ws_broadcast', 'selftest_footprint_ready', { ok: true, overlay: overlay });
      } catch (err) {
        await call('ws_broadcast', 'selftest_footprint_ready', { ok: false, error: err.message });
      }
    });
  }

  connect();
})();
