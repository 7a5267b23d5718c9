// AI assistance screens of the reference front-end: the questions found in the transcript with
// their quick and expanded answers streaming in, cancelling answers, the viewer's background
// with its history, a commenter's background, and the self-service Q&A box. Events arrive as
// `tarnwickevent` from app.js, which owns the event channel.
(function () {
  'use strict';

  const $ = (id) => document.getElementById(id);

  function api() {
    return window.tarnwick && window.tarnwick.api;
  }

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

  function el(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }

  // ---- questions and answers -----------------------------------------------------------------

  // question id (or message id) → {quick, expanded} text nodes of its answer.
  const answerViews = new Map();
  let freeAnswer = null; // the text node of the plain answer in progress

  function questionItem(q) {
    const li = el('li', 'question');
    li.dataset.id = q.id;
    const head = el('div', 'question-head');
    head.append(el('span', 'time', q.timestamp || ''), el('span', 'question-text', q.text));
    const answer = el('button', 'tiny', '生成回答');
    answer.addEventListener('click', () => answerQuestion(q, answer));
    head.append(answer);
    const quick = el('p', 'answer quick');
    const expanded = el('p', 'answer expanded');
    li.append(head, quick, expanded);
    answerViews.set(String(q.id), { quick: quick, expanded: expanded });
    return li;
  }

  function addQuestion(q) {
    const list = $('questions');
    const empty = list.querySelector('.empty');
    if (empty) empty.remove();
    list.prepend(questionItem(q));
    $('question-count').textContent = String(list.querySelectorAll('li.question').length);
  }

  async function answerQuestion(q, button) {
    button.disabled = true;
    const view = answerViews.get(String(q.id));
    view.quick.textContent = '';
    view.expanded.textContent = '';
    try {
      const result = await callNow('generate_answer_for_question', q.id, q.text, null);
      say('answer-result', '回答完成: ' + String(result).slice(0, 40));
    } catch (err) {
      say('answer-result', '生成回答失败: ' + err.message, true);
    } finally {
      button.disabled = false;
    }
  }

  function onAnswerUpdate(d) {
    let target;
    if (d.question_id !== undefined && d.question_id !== null) {
      const view = answerViews.get(String(d.question_id));
      if (!view) return;
      target = d.phase === 'expanded' ? view.expanded : view.quick;
    } else {
      target = freeAnswer;
    }
    if (!target) return;
    if (d.is_start) {
      target.textContent = '';
      target.classList.remove('error');
      target.classList.add('streaming');
    } else if (d.is_chunk) {
      target.textContent += d.text;
    } else if (d.is_final) {
      target.classList.remove('streaming');
      if (d.is_error) {
        target.textContent = d.text;
        target.classList.add('error');
      } else if (d.text) {
        target.textContent = d.text;
      }
    }
  }

  function onQuestionStream(d) {
    const box = $('question-stream');
    if (d.is_start) box.textContent = '识别中…';
    else if (d.is_chunk) box.textContent = (box.textContent === '识别中…' ? '' : box.textContent) + d.text;
    else if (d.is_final) box.textContent = d.is_valid ? '发现问题: ' + d.text : '没有新问题';
  }

  $('extract-question').addEventListener('click', async () => {
    try {
      const result = await callNow('extract_question');
      say('answer-result', result ? '识别结果: ' + result : '转录为空，未识别');
    } catch (err) {
      say('answer-result', '识别问题失败: ' + err.message, true);
    }
  });

  $('free-question-form').addEventListener('submit', async (e) => {
    e.preventDefault();
    const question = $('free-question').value;
    freeAnswer = $('free-answer');
    try {
      const result = await callNow('generate_answer', question);
      if (!result) say('answer-result', '没有得到回答');
    } catch (err) {
      say('answer-result', '生成回答失败: ' + err.message, true);
    }
  });

  $('cancel-answers').addEventListener('click', async () => {
    try {
      await callNow('cancel_answer_requests');
      say('answer-result', '已取消正在生成的回答');
    } catch (err) {
      say('answer-result', '取消失败: ' + err.message, true);
    }
  });

  $('set-intervals').addEventListener('click', async () => {
    const bg = Number($('bg-interval').value) || 0;
    const q = Number($('q-interval').value) || 0;
    try {
      await callNow('set_auto_extract_intervals', bg, q);
      say('answer-result', '自动识别间隔: 背景 ' + bg + ' 秒，问题 ' + q + ' 秒（0 为关闭）');
    } catch (err) {
      say('answer-result', '设置间隔失败: ' + err.message, true);
    }
  });

  // ---- viewer background ---------------------------------------------------------------------

  const backgrounds = []; // final versions, oldest first
  let shown = -1;

  function showBackground(index) {
    if (index < 0 || index >= backgrounds.length) return;
    shown = index;
    $('bg-text').textContent = backgrounds[index];
    $('bg-position').textContent = index + 1 + ' / ' + backgrounds.length;
    $('bg-prev').disabled = index === 0;
    $('bg-next').disabled = index === backgrounds.length - 1;
  }

  function onBackgroundUpdate(d) {
    if (!d.is_final) {
      if (shown !== -2) $('bg-text').textContent = '';
      shown = -2; // streaming
      $('bg-text').textContent += d.text;
      return;
    }
    backgrounds[d.current_index] = d.text;
    backgrounds.length = d.history_count;
    showBackground(d.current_index);
  }

  $('bg-prev').addEventListener('click', () => showBackground(shown - 1));
  $('bg-next').addEventListener('click', () => showBackground(shown + 1));

  $('extract-background').addEventListener('click', async () => {
    try {
      const result = await callNow('extract_student_background');
      say('bg-result', result ? '结果: ' + result : '转录为空，未提取');
    } catch (err) {
      say('bg-result', '提取背景失败: ' + err.message, true);
    }
  });

  $('danmaku-bg-form').addEventListener('submit', async (e) => {
    e.preventDefault();
    const user = $('danmaku-user').value.trim();
    const messages = $('danmaku-messages').value
      .split('\n')
      .filter((line) => line.trim())
      .map((line) => ({ content: line }));
    $('danmaku-bg').textContent = '';
    try {
      await callNow('extract_background_from_danmaku', user, messages);
    } catch (err) {
      say('bg-result', '提取弹幕用户背景失败: ' + err.message, true);
    }
  });

  function onDanmakuBackground(d) {
    const box = $('danmaku-bg');
    if (d.is_error) {
      box.textContent = d.error || d.text || '提取失败';
      box.classList.add('error');
    } else if (!d.is_final && !d.user_id) {
      box.textContent = '';
      box.classList.remove('error');
    } else if (!d.is_final) {
      box.textContent += d.text;
    }
  }

  // ---- self-service Q&A ----------------------------------------------------------------------

  $('qa-form').addEventListener('submit', async (e) => {
    e.preventDefault();
    const question = $('qa-question').value;
    $('qa-submit').disabled = true;
    try {
      const result = await callNow('generate_ai_qa_answer', question, $('qa-view').value);
      if (!result) say('qa-answer', '问题为空');
    } catch (err) {
      say('qa-answer', 'AI 问答失败: ' + err.message, true);
    } finally {
      $('qa-submit').disabled = false;
    }
  });

  function onQaUpdate(d) {
    if (d.view_type !== $('qa-view').value) return;
    // Progress events carry the whole answer so far.
    say('qa-answer', d.text, !!d.is_error);
    $('qa-answer').classList.toggle('streaming', !d.is_final);
  }

  // ---- events --------------------------------------------------------------------------------

  window.addEventListener('tarnwickevent', (e) => {
    const msg = e.detail || {};
    const d = msg.data || {};
    switch (msg.type) {
      case 'question_added':
        return addQuestion(d);
      case 'question_stream_update':
        return onQuestionStream(d);
      case 'answer_stream_update':
        return onAnswerUpdate(d);
      case 'bg_stream_update':
        return onBackgroundUpdate(d);
      case 'danmaku_bg_stream_update':
        return onDanmakuBackground(d);
      case 'ai_qa_stream_update':
        return onQaUpdate(d);
      default:
    }
  });
})();
