// The status page's script: asks the server for its figures once a second
// and shows them. Whatever came from the network (user names, Call-IDs) is
// set as text, never as markup.
'use strict';

const kWindow = 600; // seconds kept on the plots, as the server's history
const kPalette = ['#1f77b4', '#d62728', '#2ca02c', '#ff7f0e', '#9467bd', '#8c564b', '#e377c2', '#7f7f7f',
                  '#bcbd22', '#17becf', '#393b79', '#637939', '#8c6d31', '#843c39', '#7b4173', '#3182bd'];

let lastSecond = 0; // the newest sample held
const series = {};  // name -> [{x: second, y: value}]
const charts = {};

function text(id, value) {
  document.getElementById(id).textContent = value;
}

function number(value) {
  if (value === null || value === undefined) return '-';
  if (value >= 1e9) return (value / 1e9).toFixed(2) + ' G';
  if (value >= 1e6) return (value / 1e6).toFixed(2) + ' M';
  if (value >= 1e4) return (value / 1e3).toFixed(1) + ' k';
  return String(Math.round(value * 100) / 100);
}

function duration(ms) {
  const s = Math.max(0, Math.floor(ms / 1000));
  const h = Math.floor(s / 3600), m = Math.floor(s / 60) % 60, r = s % 60;
  return (h > 0 ? h + ':' + String(m).padStart(2, '0') : String(m)) + ':' + String(r).padStart(2, '0');
}

function pair(values, unit) {
  return number(values[0]) + ' / ' + number(values[1]) + (unit && values[0] !== null ? unit : '');
}

function shortId(id) {
  return id.length > 20 ? id.slice(0, 20) + '\u2026' : id;
}

function makeChart(id, lines) {
  const canvas = document.getElementById(id);
  return new Chart(canvas, {
    type: 'line',
    data: {datasets: lines.map((line, i) => ({
      label: line.label, key: line.key, data: [], borderColor: kPalette[i % kPalette.length],
      backgroundColor: kPalette[i % kPalette.length], borderWidth: 1.5, pointRadius: 0, tension: 0,
    }))},
    options: {
      animation: false, parsing: false, normalized: true, maintainAspectRatio: false, responsive: true,
      interaction: {mode: 'nearest', axis: 'x', intersect: false},
      plugins: {legend: {labels: {boxWidth: 10}}},
      scales: {
        x: {type: 'linear', ticks: {stepSize: 60, callback: (v) => (v - lastSecond) + ' s'}},
        y: {beginAtZero: true},
      },
    },
  });
}

function setupCharts() {
  charts.load = makeChart('plot-load', [{label: 'users', key: 'users'}, {label: 'relays', key: 'relays'}]);
  charts.calls = makeChart('plot-calls', [{label: 'calls started', key: 'calls_started'}]);
  charts.sip = makeChart('plot-sip', [{label: 'from users', key: 'sip_from_users'},
                                      {label: 'from the SIP server', key: 'sip_from_server'}]);
  charts.packets = makeChart('plot-packets', [{label: 'received', key: 'media_packets_received'},
                                              {label: 'sent', key: 'media_packets_sent'}]);
  charts.bytes = makeChart('plot-bytes', [{label: 'received', key: 'media_bytes_received'},
                                          {label: 'sent', key: 'media_bytes_sent'}]);
  charts.drops = makeChart('plot-drops', [{label: 'all reasons', key: 'drops'}]);
}

// Appends the new samples and forgets those older than the window.
function absorb(history) {
  // A server started again counts its seconds from 1: start over.
  if (history.last < lastSecond) {
    for (const name of Object.keys(series)) delete series[name];
    lastSecond = 0;
  }
  const names = Object.keys(history.series);
  const count = history.last >= history.first ? history.last - history.first + 1 : 0;
  const drops = [];
  for (let i = 0; i < count; i++) drops.push(0);
  for (const name of names) {
    const values = history.series[name];
    if (!series[name]) series[name] = [];
    for (let i = 0; i < values.length; i++) {
      series[name].push({x: history.first + i, y: values[i]});
      if (name.startsWith('drop_')) drops[i] += values[i];
    }
  }
  if (!series.drops) series.drops = [];
  for (let i = 0; i < count; i++) series.drops.push({x: history.first + i, y: drops[i]});
  if (count > 0) lastSecond = history.last;
  for (const name of Object.keys(series)) {
    const points = series[name];
    let cut = 0;
    while (cut < points.length && points[cut].x <= lastSecond - kWindow) cut++;
    if (cut > 0) points.splice(0, cut);
  }
}

function updateCharts() {
  // A reason gets its own line once it has dropped anything in the window.
  for (const name of Object.keys(series)) {
    if (!name.startsWith('drop_')) continue;
    const shown = charts.drops.data.datasets.some((d) => d.key === name);
    if (!shown && series[name].some((p) => p.y > 0)) {
      const colour = kPalette[charts.drops.data.datasets.length % kPalette.length];
      charts.drops.data.datasets.push({label: name.slice(5), key: name, data: [], borderColor: colour,
                                       backgroundColor: colour, borderWidth: 1.5, pointRadius: 0, tension: 0});
    }
  }
  for (const chart of Object.values(charts)) {
    for (const dataset of chart.data.datasets) dataset.data = series[dataset.key] || [];
    chart.options.scales.x.min = lastSecond - kWindow;
    chart.options.scales.x.max = lastSecond;
    chart.update('none');
  }
}

function cell(row, value) {
  const td = document.createElement('td');
  td.textContent = value;
  row.appendChild(td);
}

// A call's row, begun with what live and ended calls both show: its
// worker, user and shortened Call-ID (whole in the tooltip), as text.
function callRow(call) {
  const row = document.createElement('tr');
  cell(row, call.worker < 0 ? '-' : String(call.worker));
  cell(row, call.user);
  const id = document.createElement('td');
  id.textContent = shortId(call.call_id);
  id.title = call.call_id;
  row.appendChild(id);
  return row;
}

function fillCalls(calls, nowMs) {
  const live = document.getElementById('live');
  const rows = [];
  for (const call of calls.live || []) {
    const row = callRow(call);
    cell(row, duration(nowMs - call.start_ms));
    cell(row, number(call.packets[0]));
    cell(row, number(call.packets[1]));
    cell(row, pair(call.loss_percent, ' %'));
    cell(row, pair(call.jitter_ms, ' ms'));
    rows.push(row);
  }
  live.replaceChildren(...rows);
  const shown = (calls.live || []).length, total = calls.live_total || 0;
  text('live-count', shown < total ? '(' + shown + ' oldest of ' + total + ')' : '(' + total + ')');

  const ended = document.getElementById('ended');
  const past = [];
  for (const call of calls.ended || []) {
    const row = callRow(call);
    cell(row, new Date(call.end_ms).toLocaleTimeString());
    cell(row, duration(call.end_ms - call.start_ms));
    cell(row, call.end_reason);
    cell(row, pair(call.packets));
    cell(row, pair(call.loss_percent, ' %'));
    cell(row, pair(call.jitter_ms, ' ms'));
    past.push(row);
  }
  ended.replaceChildren(...past);
}

function fillWorkers(users) {
  const section = document.getElementById('workers-section');
  section.hidden = users.length === 0;
  const rows = users.map((count, index) => {
    const row = document.createElement('tr');
    cell(row, String(index));
    cell(row, number(count));
    return row;
  });
  document.getElementById('workers').replaceChildren(...rows);
}

function show(data) {
  const s = data.server;
  text('server', 'version ' + s.version + ' \u00b7 up ' + duration(s.uptime_s * 1000) + ' \u00b7 workers ' +
       s.workers_alive + ' of ' + s.workers_configured + ' \u00b7 sends by ' + s.send_method +
       ' \u00b7 descriptors ' + s.descriptors_used + (s.descriptors_limit ? ' of ' + s.descriptors_limit : ''));
  const now = data.now, rate = now.last_second;
  text('now-users', now.users + ' of ' + now.max_users);
  text('now-relays', now.relays + ' of ' + now.max_relays + ' (' + now.media_ports + ' ports)');
  text('now-calls', number(rate.calls_started));
  text('now-sip', number(rate.sip_from_users) + ' / ' + number(rate.sip_from_server));
  text('now-packets', number(rate.media_packets_received) + ' / ' + number(rate.media_packets_sent));
  text('now-bytes', number(rate.media_bytes_received) + ' / ' + number(rate.media_bytes_sent));
  const drops = Object.keys(rate).filter((k) => k.startsWith('drop_') && rate[k] > 0)
                      .map((k) => k.slice(5) + ' ' + number(rate[k]));
  text('now-drops', drops.length ? drops.join(', ') : '0');
  absorb(data.history);
  updateCharts();
  fillWorkers(data.worker_users || []);
  fillCalls(data.calls || {}, data.time_ms);
}

async function poll() {
  try {
    const response = await fetch('/status.json?since=' + lastSecond, {cache: 'no-store'});
    if (!response.ok) throw new Error('status ' + response.status);
    show(await response.json());
    document.getElementById('stale').hidden = true;
  } catch (error) {
    document.getElementById('stale').hidden = false;
  }
  setTimeout(poll, 1000);
}

document.addEventListener('DOMContentLoaded', () => {
  setupCharts();
  poll();
});
