// The settings screen of the reference front-end: the devices and speaker names of the
// transcription panel saved to and restored from the back-end, app preferences, translucent and
// on-top windows, the test-file dialog, the running version and updates with a download bar.
// Events arrive as `tarnwickevent` from app.js, which owns the event channel.
(function () {
  'use strict';

  const $ = (id) => document.getElementById(id);

  async function callNow(method, ...args) {
    const a = window.tarnwick && window.tarnwick.api;
    if (!a) throw new Error('桥接未就绪（页面不在 Tarnwick 中运行？）');
    if (typeof a[method] !== 'function') throw new Error('程序未提供桥接方法 ' + method);
    return a[method](...args);
  }

  function say(text, isError) {
    const el = $('settings-result');
    el.textContent = text;
    el.classList.toggle('error', !!isError);
  }

  // ---- audio devices -------------------------------------------------------------------------

  function currentAudioSettings() {
    const selectedDevices = Array.from(document.querySelectorAll('#devices input.device:checked')).map(
      (c) => Number(c.value));
    const speakerNames = {};
    document.querySelectorAll('#devices input.speaker').forEach((input) => {
      if (input.value.trim()) speakerNames[input.dataset.device] = input.value.trim();
    });
    return { selectedDevices, speakerNames };
  }

  function applyAudioSettings(settings) {
    const selected = Array.isArray(settings.selectedDevices) ? settings.selectedDevices.map(String) : [];
    const names = settings.speakerNames && typeof settings.speakerNames === 'object' ? settings.speakerNames : {};
    document.querySelectorAll('#devices input.device').forEach((c) => {
      c.checked = selected.includes(c.value);
    });
    document.querySelectorAll('#devices input.speaker').forEach((input) => {
      input.value = names[input.dataset.device] || '';
    });
  }

  $('save-audio-settings').addEventListener('click', async () => {
    try {
      const ok = await callNow('save_audio_settings', JSON.stringify(currentAudioSettings()));
      say(ok ? '设备设置已保存' : '保存失败（未登录？）', !ok);
    } catch (err) {
      say('保存失败: ' + err.message, true);
    }
  });

  $('load-audio-settings').addEventListener('click', async () => {
    try {
      const settings = JSON.parse(await callNow('load_audio_settings'));
      applyAudioSettings(settings);
      say('已恢复设备设置: ' + JSON.stringify(settings));
    } catch (err) {
      say('恢复失败: ' + err.message, true);
    }
  });

  $('select-test-file').addEventListener('click', async () => {
    try {
      const path = await callNow('select_file');
      if (path) {
        $('test-file').value = path;
        $('test-mode').checked = true;
      }
      say(path ? '已选择: ' + path : '未选择文件');
    } catch (err) {
      say('选择文件失败: ' + err.message, true);
    }
  });

  // ---- preferences and windows ---------------------------------------------------------------

  function applyTheme(theme) {
    document.body.classList.toggle('dark', theme === 'dark');
  }

  $('save-app-settings').addEventListener('click', async () => {
    const prefs = { theme: $('pref-theme').value, fontSize: Number($('pref-font-size').value) };
    try {
      const ok = await callNow('save_app_settings', JSON.stringify(prefs));
      if (ok) applyTheme(prefs.theme);
      say(ok ? '偏好已保存' : '保存失败（未登录？）', !ok);
    } catch (err) {
      say('保存失败: ' + err.message, true);
    }
  });

  $('load-app-settings').addEventListener('click', async () => {
    try {
      const prefs = JSON.parse(await callNow('load_app_settings'));
      if (typeof prefs.theme === 'string') $('pref-theme').value = prefs.theme;
      if (typeof prefs.fontSize === 'number') $('pref-font-size').value = String(prefs.fontSize);
      if (typeof prefs.transparency === 'boolean') $('window-transparency').checked = prefs.transparency;
      if (typeof prefs.window_on_top === 'boolean') $('window-on-top').checked = prefs.window_on_top;
      applyTheme(prefs.theme);
      say('已读取偏好: ' + JSON.stringify(prefs));
    } catch (err) {
      say('读取失败: ' + err.message, true);
    }
  });

  $('window-transparency').addEventListener('change', async (e) => {
    const on = e.target.checked;
    try {
      const ok = await callNow('set_window_transparency', on);
      say(ok ? (on ? '窗口已半透明' : '窗口已不透明') : '当前系统不支持窗口透明度', !ok);
      if (!ok) e.target.checked = false;
    } catch (err) {
      say('设置透明度失败: ' + err.message, true);
    }
  });

  $('window-on-top').addEventListener('change', async (e) => {
    const on = e.target.checked;
    try {
      const ok = await callNow('set_window_on_top', on);
      say(ok ? (on ? '主窗口已置顶' : '主窗口已取消置顶') : '置顶失败', !ok);
    } catch (err) {
      say('置顶失败: ' + err.message, true);
    }
  });

  // ---- version and updates -------------------------------------------------------------------

  function showProgress(data) {
    const bar = $('update-progress');
    bar.hidden = false;
    bar.value = data.progress || 0;
    const mb = (n) => (n / 1024 / 1024).toFixed(1) + ' MB';
    $('update-progress-text').textContent =
      data.total ? data.progress + '% · ' + mb(data.downloaded) + ' / ' + mb(data.total) : mb(data.downloaded) + '（大小未知）';
  }

  window.addEventListener('tarnwickevent', (e) => {
    const msg = e.detail;
    if (msg && msg.type === 'download_progress' && msg.data) showProgress(msg.data);
  });

  async function download(asset) {
    $('cancel-download').disabled = false;
    $('update-progress').value = 0;
    say('下载中: ' + asset.name);
    try {
      const result = await callNow('download_and_install_update', asset.url, String(asset.size || ''));
      say((result && result.message) || '未知结果', !(result && result.success));
    } catch (err) {
      say('下载失败: ' + err.message, true);
    } finally {
      $('cancel-download').disabled = true;
    }
  }

  $('check-updates').addEventListener('click', async () => {
    const list = $('update-assets');
    list.textContent = '';
    say('正在检查更新…');
    try {
      const info = await callNow('get_update_info');
      if (!info) {
        say('已是最新版本');
        return;
      }
      say('发现新版本 ' + info.version);
      (info.assets || []).forEach((asset) => {
        const li = document.createElement('li');
        const button = document.createElement('button');
        button.className = 'secondary tiny download-asset';
        button.textContent = '下载并安装';
        button.addEventListener('click', () => download(asset));
        li.append(document.createTextNode(asset.name + '（' + (asset.size / 1024 / 1024).toFixed(1) + ' MB） '), button);
        list.append(li);
      });
    } catch (err) {
      say('检查更新失败: ' + err.message, true);
    }
  });

  $('cancel-download').addEventListener('click', async () => {
    try {
      const result = await callNow('cancel_download');
      say(result.message, !result.success);
    } catch (err) {
      say('取消失败: ' + err.message, true);
    }
  });

  $('restart-install').addEventListener('click', async () => {
    try {
      const result = await callNow('restart_and_install');
      say(result.message, !result.success);
    } catch (err) {
      say('安装失败: ' + err.message, true);
    }
  });

  // The version shows as soon as the bridge is there.
  function showVersion() {
    callNow('get_current_version').then((v) => ($('app-version').textContent = '版本 ' + v), () => {});
  }
  if (window.tarnwick && window.tarnwick.ready) showVersion();
  else window.addEventListener('tarnwickready', showVersion, { once: true });
})();
