// The bench host's page: a card per unit, live from the host's event stream, a history chart per
// unit, the controls for a token of role write, and the unit's signals. Everything is built with
// DOM calls and textContent (no markup from data, no inline script or style), so the page runs
// under a Content-Security-Policy of default-src 'self'.
'use strict';

(function () {
  const API = '/api/v1';
  const TOKEN_KEY = 'morla.token';
  const CHART_REFRESH_MS = 5000;  // at most one history query per unit in this time
  const RECONNECT_MS = [1000, 2000, 5000, 10000];

  // The values a card shows, in this order: the signal's name as the unit's register map gives
  // it, the text key of its label, whether the history chart draws it, and the set point control
  // that writes it.
  const CARD_VALUES = [
    // signal         text key                   chart  control
    ['1#回风温度', 'return_air_temperature', true, null],
    ['1#回风湿度', 'return_air_humidity', true, null],
    ['1#出风温度', 'supply_air_temperature', true, null],
    ['1#出风湿度', 'supply_air_humidity', true, null],
    ['温度设定点', 'temperature_set_point', false, 'temperature'],
    ['加湿设定点', 'humidity_set_point', false, 'humidity'],
  ];

  // The controls: the request each sends and the question asked before it is sent.
  const CONTROLS = {
    start: {method: 'POST', path: 'start', ask: 'ask_start'},
    stop: {method: 'POST', path: 'stop', ask: 'ask_stop'},
    temperature: {method: 'PUT', path: 'set-points/temperature', ask: 'ask_temperature'},
    humidity: {method: 'PUT', path: 'set-points/humidity', ask: 'ask_humidity'},
  };

  // ---- texts -------------------------------------------------------------------------------

  const tables = window.MORLA_TEXTS || {};
  const lang = (navigator.languages || [navigator.language || 'en'])
      .map((l) => l.toLowerCase())
      .flatMap((l) => [l, l.split('-')[0]])
      .find((l) => tables[l]) || 'en';
  const texts = Object.assign({}, tables.en, tables[lang]);

  // The text of `key` with each {name} replaced from `fill`; the key itself when it has none.
  function text(key, fill) {
    const t = texts[key] === undefined ? key : texts[key];
    return t.replace(/\{(\w+)\}/g, (m, name) => (fill && name in fill ? String(fill[name]) : m));
  }

  function applyTexts(root) {
    root.querySelectorAll('[data-text]').forEach((el) => { el.textContent = text(el.dataset.text); });
    root.querySelectorAll('[data-placeholder]').forEach((el) => {
      el.placeholder = text(el.dataset.placeholder);
    });
  }

  const numberFormat = new Intl.NumberFormat(lang, {minimumFractionDigits: 1, maximumFractionDigits: 3});
  const timeFormat = new Intl.DateTimeFormat(lang, {dateStyle: 'short', timeStyle: 'medium'});
  const clockFormat = new Intl.DateTimeFormat(lang, {timeStyle: 'medium'});

  function formatValue(value, unit) {
    if (typeof value !== 'number') return value === undefined || value === null ? text('no_value') : String(value);
    return unit ? numberFormat.format(value) + ' ' + unit : numberFormat.format(value);
  }

  // A time of today as the clock shows it, another day's with its date.
  function formatTime(date) {
    if (!date) return text('never');
    return date.toDateString() === new Date().toDateString() ? clockFormat.format(date) : timeFormat.format(date);
  }

  function formatAge(date, now) {
    const s = Math.max(0, Math.round((now - date) / 1000));
    if (s < 120) return text('age_seconds', {n: s});
    if (s < 7200) return text('age_minutes', {n: Math.round(s / 60)});
    return text('age_hours', {n: Math.round(s / 3600)});
  }

  function element(tag, className, content) {
    const el = document.createElement(tag);
    if (className) el.className = className;
    if (content !== undefined) el.textContent = content;
    return el;
  }

  // ---- the API -----------------------------------------------------------------------------

  let token = sessionStorage.getItem(TOKEN_KEY) || '';
  let canWrite = false;

  function headers(extra) {
    const h = Object.assign({Accept: 'application/json'}, extra);
    if (token) h.Authorization = 'Bearer ' + token;
    return h;
  }

  // The JSON answer of a GET; throws an Error naming the status when the host refuses.
  async function getJson(path) {
    const answer = await fetch(API + path, {headers: headers(), cache: 'no-store', credentials: 'omit'});
    if (!answer.ok) throw new Error(answer.status + ' ' + answer.statusText);
    return answer.json();
  }

  function showProblem(error) {
    const p = document.getElementById('problem');
    p.hidden = !error;
    p.textContent = error ? text('api_problem', {reason: error.message || String(error)}) : '';
  }

  // ---- units -------------------------------------------------------------------------------

  const units = new Map();  // slave → {card, info, last, lastGood, chart, pending, ...}
  let names = new Map();    // signal name → its member row of /names

  function field(card, name) { return card.querySelector('[data-field="' + name + '"]'); }

  function makeCard(slave) {
    const card = document.getElementById('unit-card').content.firstElementChild.cloneNode(true);
    card.id = 'unit-' + slave;
    card.dataset.unit = slave;
    applyTexts(card);
    field(card, 'slave').textContent = String(slave);
    const unit = {slave, card, info: {}, last: null, lastGood: null, range: 3600, chart: null,
                  chartAt: 0, chartBusy: false, pending: null};
    wireControls(unit);
    wireRanges(unit);
    field(card, 'controls').hidden = !canWrite;
    document.getElementById('units').appendChild(card);
    units.set(slave, unit);
    return unit;
  }

  function unitFor(slave) { return units.get(slave) || makeCard(slave); }

  // Alarms as the host gives them: [{name, since}], [name] or {name: 0|1}.
  function activeAlarms(alarms) {
    if (Array.isArray(alarms)) return alarms.map((a) => (typeof a === 'string' ? {name: a} : a));
    if (alarms && typeof alarms === 'object') {
      return Object.keys(alarms).filter((k) => alarms[k]).map((k) => ({name: k}));
    }
    return [];
  }

  function roundFailed(round) {
    return round.ok === false || round.stale === true || (round.state && round.state !== 'online');
  }

  // Takes a round object (an event, the unit's last round or the units listing's last_round).
  // A round with values holds the unit's latest readings, also when it is marked stale: the
  // host then gives the values of the last round that was answered.
  function takeRound(round) {
    if (!round || round.unit === undefined) return;
    const unit = unitFor(Number(round.unit));
    const wasFailed = unit.last ? roundFailed(unit.last) : null;
    unit.last = round;
    if (round.values && Object.keys(round.values).length) unit.lastGood = round;
    renderUnit(unit);
    const failed = roundFailed(round);
    refreshChart(unit, wasFailed !== null && wasFailed !== failed);
  }

  function unitState(unit) {
    if (!unit.last) return 'unknown';
    if (!roundFailed(unit.last)) return 'online';
    return unit.lastGood ? 'stale' : 'offline';
  }

  function renderUnit(unit) {
    const card = unit.card;
    const state = unitState(unit);
    card.classList.remove('online', 'stale', 'offline', 'unknown');
    card.classList.add(state);
    card.dataset.state = state;
    field(card, 'state').textContent = text('state_' + state);
    field(card, 'link').textContent = unit.info.link || (unit.last && unit.last.link) || '';
    field(card, 'simulated').hidden = !(unit.info.simulated || (unit.last && unit.last.simulated));
    field(card, 'data-id').textContent = String(unit.info.data_id ?? (unit.last && unit.last.data_id) ?? '');
    const reason = unit.last && roundFailed(unit.last) ? unit.last.reason || unit.last.text || '' : '';
    field(card, 'reason').hidden = !reason;
    field(card, 'reason').textContent = reason ? text('reason', {reason}) : '';
    const good = unit.lastGood;
    renderValues(field(card, 'values'), good);
    renderSetPointHints(card, good);
    renderStates(field(card, 'states'), good);
    renderAlarms(field(card, 'alarms'), good);
    renderAge(unit, Date.now());
  }

  function roundTime(round) {
    const t = round && (round.time || round.record_time);
    const d = t ? new Date(t) : null;
    return d && !isNaN(d) ? d : null;
  }

  function renderAge(unit, now) {
    const time = roundTime(unit.lastGood);
    const el = field(unit.card, 'round-time');
    el.textContent = formatTime(time);
    el.dateTime = time ? time.toISOString() : '';
    field(unit.card, 'age').textContent = time ? '(' + formatAge(time, now) + ')' : '';
  }

  function unitOf(round, name) {
    const member = names.get(name);
    return (round && round.units && round.units[name]) || (member && member.unit) || '';
  }

  function glossOf(name) {
    const member = names.get(name);
    return member && member.gloss ? member.gloss : '';
  }

  function renderValues(body, round) {
    const values = (round && round.values) || {};
    body.replaceChildren(...CARD_VALUES.map(([name, key]) => {
      const row = element('tr');
      row.dataset.signal = name;
      const head = element('th', '', text(key));
      head.appendChild(element('span', 'signal', name));
      row.append(head, element('td', '', formatValue(values[name], unitOf(round, name))));
      return row;
    }));
  }

  // The set point inputs show the unit's present set point until something is typed.
  function renderSetPointHints(card, round) {
    const values = (round && round.values) || {};
    for (const [name, , , action] of CARD_VALUES.filter((row) => row[3])) {
      const input = card.querySelector('form[data-action="' + action + '"] input');
      input.placeholder = typeof values[name] === 'number' ? numberFormat.format(values[name]) : '';
    }
  }

  function renderStates(list, round) {
    const states = (round && round.states) || {};
    list.replaceChildren(...Object.keys(states).map((name) => {
      const gloss = glossOf(name);
      const item = element('li', '', (gloss ? gloss + ' (' + name + ')' : name) + ': ' + states[name]);
      item.dataset.signal = name;
      return item;
    }));
  }

  function renderAlarms(list, round) {
    const alarms = activeAlarms(round && round.alarms);
    if (!alarms.length) {
      list.replaceChildren(element('li', 'no-alarm', text('no_alarm')));
      return;
    }
    list.replaceChildren(...alarms.map((alarm) => {
      const gloss = glossOf(alarm.name);
      const item = element('li', 'alarm', gloss ? gloss + ' (' + alarm.name + ')' : alarm.name);
      item.dataset.signal = alarm.name;
      const since = alarm.since ? new Date(alarm.since) : null;
      if (since && !isNaN(since)) {
        const t = element('time', '', ' ' + text('alarm_since', {time: formatTime(since)}));
        t.dateTime = since.toISOString();
        item.appendChild(t);
      }
      return item;
    }));
  }

  async function loadUnits() {
    const listing = await getJson('/units');
    for (const info of listing.units || []) {
      const unit = unitFor(Number(info.unit));
      unit.info = info;
      if (info.last_round) takeRound(Object.assign({unit: info.unit}, info.last_round));
      else renderUnit(unit);
    }
  }

  // ---- the event stream --------------------------------------------------------------------

  // Server-Sent Events read through fetch, so that a token goes in the Authorization header
  // (EventSource cannot send one); reconnects with a growing pause.
  async function followEvents() {
    let failures = 0;
    for (;;) {
      try {
        const answer = await fetch(API + '/events', {headers: headers({Accept: 'text/event-stream'}),
                                                     cache: 'no-store', credentials: 'omit'});
        if (!answer.ok || !answer.body) throw new Error(answer.status + ' ' + answer.statusText);
        setConnection('live');
        failures = 0;
        await readEvents(answer.body.getReader());
      } catch (error) {
        // the pause below, then again
      }
      setConnection('reconnecting');
      await new Promise((done) => setTimeout(done, RECONNECT_MS[Math.min(failures++, RECONNECT_MS.length - 1)]));
      loadUnits().then(() => showProblem(null), showProblem);
    }
  }

  async function readEvents(reader) {
    const decoder = new TextDecoder();
    let buffer = '';
    for (;;) {
      const {value, done} = await reader.read();
      if (done) return;
      buffer += decoder.decode(value, {stream: true}).replace(/\r\n?/g, '\n');
      let end;
      while ((end = buffer.indexOf('\n\n')) >= 0) {
        takeEvent(buffer.slice(0, end));
        buffer = buffer.slice(end + 2);
      }
    }
  }

  function takeEvent(block) {
    let type = 'message';
    const data = [];
    for (const line of block.split('\n')) {
      const colon = line.indexOf(':');
      if (colon === 0) continue;  // a comment, the host's keep-alive
      const name = colon < 0 ? line : line.slice(0, colon);
      const value = colon < 0 ? '' : line.slice(colon + 1).replace(/^ /, '');
      if (name === 'event') type = value;
      else if (name === 'data') data.push(value);
    }
    if (!data.length) return;
    let object;
    try {
      object = JSON.parse(data.join('\n'));
    } catch (error) {
      return;
    }
    if (type === 'round') takeRound(object);
    else if (type === 'command') takeCommand(object);
  }

  function takeCommand(command) {
    const unit = units.get(Number(command.unit));
    if (!unit) return;
    const line = field(unit.card, 'last-command');
    line.hidden = false;
    line.textContent = text('last_command', {action: command.action || command.name || '',
                                             value: command.value ?? command.argument ?? '',
                                             source: command.source || '', outcome: outcomeText(command.outcome)});
  }

  function setConnection(state) {
    document.getElementById('connection').textContent = text(state);
  }

  // ---- controls ----------------------------------------------------------------------------

  function outcomeText(outcome) {
    return outcome ? text('outcome_' + outcome) : text('outcome_refused');
  }

  function wireControls(unit) {
    const card = unit.card;
    card.querySelectorAll('button[data-action]').forEach((button) => {
      button.addEventListener('click', () => ask(unit, button.dataset.action, null));
    });
    card.querySelectorAll('form[data-action]').forEach((form) => {
      form.addEventListener('submit', (event) => {
        event.preventDefault();
        const value = form.elements.value.valueAsNumber;
        if (!Number.isFinite(value)) {
          field(card, 'outcome').textContent = text('not_a_number');
          return;
        }
        ask(unit, form.dataset.action, value);
      });
    });
    field(card, 'yes').addEventListener('click', () => send(unit));
    field(card, 'no').addEventListener('click', () => {
      unit.pending = null;
      field(card, 'confirm').hidden = true;
    });
  }

  // The confirmation step: nothing is sent before the question is answered.
  function ask(unit, action, value) {
    unit.pending = {action, value};
    field(unit.card, 'question').textContent = text(CONTROLS[action].ask, {unit: unit.slave, value});
    field(unit.card, 'confirm').hidden = false;
    field(unit.card, 'outcome').textContent = '';
    field(unit.card, 'yes').focus();
  }

  async function send(unit) {
    const pending = unit.pending;
    unit.pending = null;
    field(unit.card, 'confirm').hidden = true;
    if (!pending || !canWrite) return;
    const control = CONTROLS[pending.action];
    const outcome = field(unit.card, 'outcome');
    outcome.textContent = text('sending');
    const init = {method: control.method, headers: headers(), cache: 'no-store', credentials: 'omit'};
    if (pending.value !== null) {
      init.headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify({value: pending.value});
    }
    try {
      const answer = await fetch(API + '/units/' + unit.slave + '/' + control.path, init);
      const body = await answer.json().catch(() => ({}));
      const reason = body.reason || body.error || (answer.ok ? '' : answer.status + ' ' + answer.statusText);
      const fill = {outcome: outcomeText(body.outcome), reason};
      outcome.textContent = text(reason ? 'outcome_reason' : 'outcome', fill);
      outcome.dataset.outcome = body.outcome || 'refused';
    } catch (error) {
      outcome.textContent = text('outcome_reason', {outcome: outcomeText(''), reason: error.message});
      outcome.dataset.outcome = 'refused';
    }
  }

  function showControls() {
    units.forEach((unit) => { field(unit.card, 'controls').hidden = !canWrite; });
  }

  // The token's role, as the host knows it: 'write', 'read', or 'bad' for a token it refuses.
  async function probeRole() {
    if (!token) return 'none';
    const answer = await fetch(API + '/token', {
      headers: headers(), cache: 'no-store', credentials: 'omit'});
    if (!answer.ok) return 'bad';
    const body = await answer.json();
    return body.role === 'write' || body.role === 'read' ? body.role : 'bad';
  }

  async function useToken(value) {
    token = value;
    if (token) sessionStorage.setItem(TOKEN_KEY, token);
    else sessionStorage.removeItem(TOKEN_KEY);
    const state = document.getElementById('token-state');
    state.textContent = text(token ? 'token_checking' : 'token_none');
    let role = 'none';
    try {
      role = await probeRole();
    } catch (error) {
      role = 'bad';
    }
    canWrite = role === 'write';
    state.textContent = text('token_' + role);
    state.dataset.role = role;
    showControls();
  }

  function wireToken() {
    const input = document.getElementById('token');
    document.getElementById('token-form').addEventListener('submit', (event) => {
      event.preventDefault();
      useToken(input.value.trim());
      input.value = '';
    });
    document.getElementById('token-forget').addEventListener('click', () => useToken(''));
  }

  // ---- history chart -----------------------------------------------------------------------

  function wireRanges(unit) {
    unit.card.querySelectorAll('button[data-range]').forEach((button) => {
      button.addEventListener('click', () => {
        unit.range = Number(button.dataset.range);
        unit.card.querySelectorAll('button[data-range]').forEach((b) => {
          b.setAttribute('aria-pressed', String(b === button));
        });
        refreshChart(unit, true);
      });
    });
  }

  function refreshChart(unit, now) {
    if (unit.chartBusy || (!now && Date.now() - unit.chartAt < CHART_REFRESH_MS)) return;
    unit.chartBusy = true;
    unit.chartAt = Date.now();
    loadChart(unit).finally(() => { unit.chartBusy = false; });
  }

  async function loadChart(unit) {
    const box = field(unit.card, 'chart');
    const note = field(unit.card, 'chart-note');
    const to = new Date();
    const from = new Date(to - unit.range * 1000);
    const signals = CARD_VALUES.filter((row) => row[2]).map((row) => row[0]).join(',');
    const query = '?from=' + encodeURIComponent(from.toISOString()) + '&to=' + encodeURIComponent(to.toISOString()) +
                  '&signals=' + encodeURIComponent(signals) + '&columns=' + Math.max(50, box.clientWidth || 300);
    let history;
    try {
      history = await getJson('/units/' + unit.slave + '/history' + query);
    } catch (error) {
      note.textContent = text('chart_problem', {reason: error.message});
      box.classList.add('no-data');
      return;
    }
    drawChart(unit, history, from, to);
  }

  // One row per point time, [min, mean, max] per signal (the host reduces each pixel column to its
  // minimum and maximum); an outage adds a row of nulls, which the chart draws as a gap.
  function chartRows(history) {
    const series = history.signals || [];
    const rows = new Map();
    series.forEach((signal, i) => {
      for (const [t, min, max] of signal.points || []) {
        if (!rows.has(t)) rows.set(t, series.map(() => null));
        rows.get(t)[i] = min === null || max === null ? null : [min, (min + max) / 2, max];
      }
    });
    for (const [a, b] of history.outages || []) {
      const t = (a + b) / 2;
      if (!rows.has(t)) rows.set(t, series.map(() => null));
    }
    const data = [...rows.keys()].sort((x, y) => x - y).map((t) => [new Date(t * 1000), ...rows.get(t)]);
    const gaps = data.filter((row) => row.slice(1).every((v) => v === null)).length;
    return {series, data, gaps};
  }

  // Dygraphs' own legend writes style attributes into its markup, which the page's CSP refuses:
  // its plugin is left out, and the legend is the page's own list, each series also told apart
  // by its dash.
  function leaveOutLegendPlugin() {
    const legend = window.Dygraph.Plugins.Legend;
    window.Dygraph.PLUGINS = window.Dygraph.PLUGINS.filter((plugin) => plugin !== legend);
  }

  function drawChart(unit, history, from, to) {
    const box = field(unit.card, 'chart');
    const {series, data, gaps} = chartRows(history);
    // a history younger than the range fills the chart rather than its right edge
    const start = data.length ? Math.max(from.getTime(), data[0][0].getTime()) : from.getTime();
    box.dataset.points = String(data.length - gaps);
    box.dataset.gaps = String(gaps);
    box.classList.toggle('no-data', !data.length);
    field(unit.card, 'chart-note').textContent = data.length ? '' : text('chart_empty');
    renderOutages(field(unit.card, 'outages'), history.outages || []);
    if (!data.length) {
      if (unit.chart) unit.chart.destroy();
      unit.chart = null;
      field(unit.card, 'legend').replaceChildren();
      return;
    }
    const right = (s) => (s.unit || '').includes('%');
    const labels = ['time', ...series.map((s) => signalLabel(s.name))];
    const perSeries = {};
    series.forEach((s, i) => {
      perSeries[labels[i + 1]] = right(s) ? {axis: 'y2', strokePattern: window.Dygraph.DASHED_LINE} : {axis: 'y'};
    });
    const axisUnit = (onRight) => (series.find((s) => right(s) === onRight) || {}).unit || '';
    const options = {
      labels, series: perSeries, customBars: true, connectSeparatedPoints: false,
      dateWindow: [start, to.getTime()], ylabel: axisUnit(false), y2label: axisUnit(true),
      axes: {y2: {independentTicks: true, drawGrid: false}}, strokeWidth: 1.5,
    };
    if (unit.chart) unit.chart.updateOptions(Object.assign({file: data}, options));
    else unit.chart = new window.Dygraph(box, data, options);
    renderLegend(field(unit.card, 'legend'), series, labels.slice(1), unit.chart.getColors());
  }

  function renderLegend(list, series, labels, colors) {
    list.replaceChildren(...series.map((s, i) => {
      const item = element('li', (s.unit || '').includes('%') ? 'dashed' : 'solid');
      const swatch = element('span', 'swatch');
      swatch.style.borderTopColor = colors[i];  // CSSOM, which the CSP allows
      const side = text((s.unit || '').includes('%') ? 'axis_right' : 'axis_left');
      item.append(swatch, labels[i] + ' (' + (s.unit || '') + ', ' + side + ')');
      return item;
    }));
  }

  function signalLabel(name) {
    const row = CARD_VALUES.find((r) => r[0] === name);
    return row ? text(row[1]) : glossOf(name) || name;
  }

  function renderOutages(line, outages) {
    if (!outages.length) {
      line.textContent = text('no_outage');
      return;
    }
    const shown = outages.slice(-3).map(([a, b]) => {
      const from = formatTime(new Date(a * 1000));
      const to = formatTime(new Date(b * 1000));
      return from === to ? from : from + ' – ' + to;
    }).join(', ');
    const ranges = outages.length > 3 ? text('outages_more', {ranges: shown, n: outages.length - 3}) : shown;
    line.textContent = text('outages', {ranges});
  }

  // ---- the signals of the unit -------------------------------------------------------------

  async function loadNames() {
    const answer = await getJson('/names');
    const members = Array.isArray(answer) ? answer : answer.names || answer.members || [];
    names = new Map(members.map((m) => [m.name, m]));
    const body = document.querySelector('#names-table tbody');
    body.replaceChildren(...members.map((m) => {
      const row = element('tr');
      row.dataset.search = [m.name, m.gloss, m.type, m.unit, m.register].join(' ').toLowerCase();
      for (const cell of [m.name, m.gloss, m.type, m.unit, m.register]) {
        row.appendChild(element('td', '', cell === undefined || cell === null ? '' : String(cell)));
      }
      return row;
    }));
    filterNames();
    units.forEach(renderUnit);
  }

  function filterNames() {
    const words = document.getElementById('names-search').value.toLowerCase().split(/\s+/).filter(Boolean);
    const rows = document.querySelectorAll('#names-table tbody tr');
    let shown = 0;
    rows.forEach((row) => {
      row.hidden = !words.every((w) => row.dataset.search.includes(w));
      if (!row.hidden) shown++;
    });
    document.getElementById('names-count').textContent = text('names_count', {shown, all: rows.length});
  }

  // ---- start -------------------------------------------------------------------------------

  async function start() {
    applyTexts(document);
    leaveOutLegendPlugin();
    setConnection('connecting');
    wireToken();
    document.getElementById('names-search').addEventListener('input', filterNames);
    setInterval(() => {
      const now = Date.now();
      units.forEach((unit) => renderAge(unit, now));
    }, 1000);
    try {
      await Promise.all([loadNames(), loadUnits()]);
      showProblem(null);
    } catch (error) {
      showProblem(error);
    }
    useToken(token);
    followEvents();
  }

  start();
})();
