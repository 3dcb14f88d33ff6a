// The status page's stylesheet and script, built into the executable. The
// script rebuilds the page's live parts from /status.json every few seconds
// with DOM calls only (textContent, never markup), so an outside text can
// not become markup on refresh either; without script the page as served
// stays readable.
#include "metrics/status_page.h"

namespace hav {

// Stylesheet served as /status.css. The "ok" and "bad" states that ServiceItems and the script set
// as the class of a dd draw a coloured dot through ::before, and "bad" also colours the text.
// tr.silent tints a terminal row and recolours its strip bars. .scroll lets the wide terminal
// table scroll sideways on narrow screens: cells stay on one line while headings may wrap. Every
// class and id styled here is emitted both by RenderStatusHtml and by the script, so a rename must
// be made in all three.
const std::string_view kStatusCss = R"css(:root { color-scheme: light; }
body { margin: 0; font: 15px/1.4 system-ui, -apple-system, "Segoe UI", Roboto, "DejaVu Sans", sans-serif;
  color: #1d2329; background: #f5f6f8; }
header { padding: 12px 16px; background: #24313f; color: #fff; }
h1 { margin: 0; font-size: 20px; }
header p { margin: 2px 0 0; font-size: 13px; color: #c9d3dd; }
main { padding: 8px 12px 24px; max-width: 1100px; }
section { margin: 12px 0; padding: 10px 12px; background: #fff; border: 1px solid #dde1e6; border-radius: 6px; }
h2 { margin: 0 0 8px; font-size: 16px; }
#terminal-count { color: #5b6670; font-weight: normal; }
dl { display: grid; grid-template-columns: max-content 1fr; gap: 4px 12px; margin: 0; }
dt { color: #5b6670; }
dd { margin: 0; overflow-wrap: anywhere; }
dd.ok::before, dd.bad::before { content: ""; display: inline-block; width: 9px; height: 9px;
  border-radius: 50%; margin-right: 6px; }
dd.ok::before { background: #2e9d4f; }
dd.bad::before { background: #c62828; }
dd.bad { color: #a11d1d; }
.note { margin: 4px 0 8px; font-size: 13px; color: #5b6670; }
.scroll { overflow-x: auto; -webkit-overflow-scrolling: touch; }
table { border-collapse: collapse; white-space: nowrap; font-size: 14px; }
th, td { padding: 4px 8px; border-bottom: 1px solid #eceff2; text-align: left; vertical-align: middle; }
th { font-size: 12px; font-weight: 600; color: #5b6670; white-space: normal; min-width: 4em; }
td.n { text-align: right; font-variant-numeric: tabular-nums; }
tr.silent td { background: #fff3e0; }
.mark { display: inline-block; padding: 0 6px; border-radius: 3px; background: #c62828; color: #fff;
  font-size: 12px; font-weight: 600; text-transform: uppercase; }
svg.strip { display: block; }
svg.strip rect { fill: #2f7fc1; }
svg.strip rect.base { fill: #cfd6dd; }
tr.silent svg.strip rect { fill: #b0712a; }
tr.silent svg.strip rect.base { fill: #cfd6dd; }
ol { margin: 0; padding-left: 22px; }
li { margin: 2px 0; }
code { font: 12px/1.4 ui-monospace, "DejaVu Sans Mono", monospace; overflow-wrap: anywhere; white-space: pre-wrap; }
)css";

// Script served as /status.js. Its items(), row() and strip() rebuild in the browser what
// ServiceItems, TerminalRowHtml and ActivityStrip produce, so labels, states and column order must
// change in both places. Every five seconds it fetches /status.json past the cache. A failed fetch
// or non-OK answer keeps the old content and says so in #updated. fill empties a container and
// appends nodes from el, which sets textContent only. age takes Unix seconds: 150 gives "2 min
// ago", 0 gives "never". group turns 1234567 into "1,234,567". Zero minutes draw no bar, so a top
// of 0 is never divided by.
const std::string_view kStatusJs = R"js('use strict';
(function () {
  var SVG = 'http://www.w3.org/2000/svg';
  function $(id) { return document.getElementById(id); }
  function age(t, now) {
    if (!t) return 'never';
    var d = Math.max(0, now - t);
    if (d < 120) return d + ' s ago';
    if (d < 7200) return Math.floor(d / 60) + ' min ago';
    if (d < 172800) return Math.floor(d / 3600) + ' h ago';
    return Math.floor(d / 86400) + ' d ago';
  }
  function group(n) { return String(n).replace(/\B(?=(\d{3})+(?!\d))/g, ','); }
  function el(tag, text, cls) {
    var e = document.createElement(tag);
    if (text !== undefined) e.textContent = text;
    if (cls) e.className = cls;
    return e;
  }
  function items(v) {
    var link = !v.link_port ? ['not used', ''] : v.link_up ? ['up on ' + v.link_port, 'ok'] : ['down: ' + v.link_port, 'bad'];
    var out = [['Radio link', link[0], link[1]],
      ['Last frame', age(v.last_frame_received, v.now) + ' \u00b7 ' + group(v.frames_received) + ' frames, ' +
        group(v.bad_checksums) + ' bad checksums', ''],
      ['Last reply', age(v.last_reply_sent, v.now), ''],
      ['Link restarts', group(v.link_restarts), ''],
      ['Database', (v.db_up ? 'ok \u00b7 ' : 'unreachable since ' + age(v.db_down_since, v.now) + ' \u00b7 ') + v.db_host,
        v.db_up ? 'ok' : 'bad'],
      ['Last database success', age(v.db_last_success, v.now), '']];
    if (v.db_error) out.push(['Database error', v.db_error, 'bad']);
    if (!v.mqtt_enabled) out.push(['MQTT', 'off', '']);
    else out.push(['MQTT', (v.mqtt_connected ? 'connected to ' : 'not connected to ') + v.mqtt_broker,
      v.mqtt_connected ? 'ok' : 'bad']);
    var stalled = v.tasks.filter(function (t) { return t.stalled; }).map(function (t) { return t.name; });
    if (stalled.length) out.push(['Tasks', 'stalled: ' + stalled.join(', '), 'bad']);
    else out.push(['Tasks', v.tasks.length ? 'all making progress' : 'none watched', v.tasks.length ? 'ok' : '']);
    return out;
  }
  function strip(t) {
    var w = 120, h = 20, top = Math.max.apply(null, t.frames_per_minute);
    var svg = document.createElementNS(SVG, 'svg');
    function rect(x, y, rw, rh, cls) {
      var r = document.createElementNS(SVG, 'rect');
      r.setAttribute('x', x); r.setAttribute('y', y); r.setAttribute('width', rw); r.setAttribute('height', rh);
      if (cls) r.setAttribute('class', cls);
      svg.appendChild(r);
    }
    svg.setAttribute('class', 'strip'); svg.setAttribute('width', w); svg.setAttribute('height', h);
    svg.setAttribute('viewBox', '0 0 ' + w + ' ' + h); svg.setAttribute('role', 'img');
    svg.setAttribute('aria-label', t.frames_last_hour + ' frames in the last hour, at most ' + top + ' a minute');
    rect(0, h - 1, w, 1, 'base');
    t.frames_per_minute.forEach(function (n, i) {
      if (!n) return;
      var bar = Math.max(2, Math.floor(n * h / top));
      rect(i * 2, h - bar, 1.6, bar);
    });
    return svg;
  }
  function row(t, now) {
    var tr = el('tr');
    if (t.silent) tr.className = 'silent';
    tr.dataset.address = t.address; tr.dataset.source = t.source;
    tr.appendChild(el('td', String(t.address), 'n'));
    tr.appendChild(el('td', t.source));
    var last = el('td');
    if (t.silent) { last.appendChild(el('span', 'silent', 'mark')); last.appendChild(document.createTextNode(' ')); }
    last.appendChild(document.createTextNode(age(t.last_frame, now)));
    tr.appendChild(last);
    var cell = el('td'); cell.appendChild(strip(t)); tr.appendChild(cell);
    [t.frames_last_hour, t.frames, t.repeats, t.bad_checksums, t.readings, t.key_reports, t.replies]
      .forEach(function (n) { tr.appendChild(el('td', String(n), 'n')); });
    tr.appendChild(el('td', age(t.last_clock_reply, now)));
    return tr;
  }
  function fill(parent, children) {
    while (parent.firstChild) parent.removeChild(parent.firstChild);
    children.forEach(function (c) { parent.appendChild(c); });
  }
  function show(v) {
    $('summary').textContent = 'version ' + v.version + ' \u00b7 started ' + age(v.start_time, v.now);
    var dl = [];
    items(v).forEach(function (it) { dl.push(el('dt', it[0])); dl.push(el('dd', it[1], it[2])); });
    fill($('service'), dl);
    $('terminal-count').textContent = v.terminals.length;
    fill($('terminal-rows'), v.terminals.map(function (t) { return row(t, v.now); }));
    $('no-terminals').hidden = v.terminals.length > 0;
    fill($('errors'), v.errors.map(function (e) { var li = el('li'); li.appendChild(el('code', e)); return li; }));
    $('no-errors').hidden = v.errors.length > 0;
    $('updated').textContent = 'refreshed ' + new Date().toLocaleTimeString();
  }
  function refresh() {
    fetch('/status.json', { cache: 'no-store' })
      .then(function (r) { if (!r.ok) throw new Error(r.status); return r.json(); })
      .then(show)
      .catch(function () { $('updated').textContent = 'service not answering; showing older data'; });
  }
  setInterval(refresh, 5000);
})();
)js";

}  // namespace hav
