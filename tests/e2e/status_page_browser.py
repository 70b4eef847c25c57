#!/usr/bin/python3
"""The status page in a real browser.

A tunnel server with its metrics listener carries a registration and two
calls with audio (SIPp phones behind a tunnel client, a SIPp SIP server that
echoes the audio); headless Chromium opens the page and the test waits until
the plots hold at least 5 points, the live calls table lists both calls
(with packets moving, where the server knows per-call packets), and the
users figure reads 2 or more. One caller's user name is HTML: it must show
as that literal text, with no dialog and nothing on the browser's console.
The listener's answers carry the CSP and nosniff headers and refuse
anything but GET and HEAD; the page's JSON and /metrics agree within one
second's counting.

With --workers N the server runs N workers: the page shows their sums,
every worker's users and each call with its worker.

Usage: status_page_browser.py SOURCE_DIR BUILD_DIR [--workers N] [--screenshot FILE.png]
Exit status 77 (skipped) when SIPp, Chromium or Selenium is missing.
"""

import json
import os
import random
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

HOSTILE = '<img src=x onerror=alert(1)>'
AUDIO = '/usr/share/sip-tester/g711a.pcap'
CHROMIUM = '/usr/bin/chromium'
CHROMEDRIVER = '/usr/bin/chromedriver'
SIPP = '/usr/bin/sipp'


def skip(why):
    print('skipped: ' + why)
    sys.exit(77)


try:
    from selenium import webdriver
    from selenium.common.exceptions import NoAlertPresentException
    from selenium.webdriver.chrome.service import Service
except ImportError:
    skip('python3-selenium is not installed')

for needed in (CHROMIUM, CHROMEDRIVER, SIPP, AUDIO):
    if not os.path.exists(needed):
        skip(needed + ' is missing')


def free_port(kind):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


GIVEN_RANGES = set()


def free_port_range(count=4):
    """An even UDP port p with p .. p+count-1 free a moment ago and not given
    before (SIPp binds its audio at p and its video two above)."""
    for _ in range(500):
        base = random.randrange(20000, 32000, 2)
        if any(abs(base - given) < count for given in GIVEN_RANGES):
            continue
        held = []
        try:
            for port in range(base, base + count):
                s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                held.append(s)
                s.bind(('127.0.0.1', port))
            GIVEN_RANGES.add(base)
            return base
        except OSError:
            continue
        finally:
            for s in held:
                s.close()
    raise RuntimeError('no free port range')


class Programs:
    """Background programs, each with its log, stopped by their own PIDs."""

    def __init__(self, work):
        self.work = work
        self.children = []

    def start(self, name, args):
        log = open(os.path.join(self.work, name + '.log'), 'wb')
        child = subprocess.Popen(args, cwd=self.work, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        self.children.append((name, child))
        return child

    def log(self, name):
        with open(os.path.join(self.work, name + '.log'), 'rb') as f:
            return f.read().decode('utf-8', 'replace')

    def wait_for(self, name, pattern, seconds=20):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            match = re.search(pattern, self.log(name))
            if match:
                return match
            time.sleep(0.1)
        raise AssertionError('no "%s" from %s:\n%s' % (pattern, name, self.log(name)))

    def stop_all(self):
        for _, child in reversed(self.children):
            if child.poll() is None:
                child.terminate()
        for _, child in reversed(self.children):
            try:
                child.wait(timeout=10)
            except subprocess.TimeoutExpired:
                child.kill()
                child.wait()


def fetch(url, method='GET'):
    request = urllib.request.Request(url, method=method)
    try:
        with urllib.request.urlopen(request, timeout=10) as response:
            return response.status, dict(response.headers), response.read()
    except urllib.error.HTTPError as error:
        return error.code, dict(error.headers), error.read()


def metric(text, name, labels=''):
    match = re.search(r'^' + re.escape(name + ('{' + labels + '}' if labels else '')) + r' (\d+)$', text, re.M)
    assert match, name + labels + ' missing from /metrics'
    return int(match.group(1))


def check_headers(base, failures):
    for path in ('/', '/status.json', '/status.js', '/chart.js', '/metrics'):
        status, headers, _ = fetch(base + path)
        csp = headers.get('Content-Security-Policy', '')
        if status != 200:
            failures.append('%s: status %d' % (path, status))
        if "script-src 'self'" not in csp or "default-src 'none'" not in csp or 'unsafe' in csp:
            failures.append('%s: Content-Security-Policy is %r' % (path, csp))
        if headers.get('X-Content-Type-Options') != 'nosniff':
            failures.append(path + ': no X-Content-Type-Options: nosniff')
    for path in ('/', '/status.json', '/metrics'):
        status, _, _ = fetch(base + path, 'HEAD')
        if status != 200:
            failures.append('HEAD %s: status %d' % (path, status))
    for method in ('POST', 'PUT', 'DELETE', 'PATCH'):
        for path in ('/', '/status.json', '/metrics'):
            status, _, _ = fetch(base + path, method)
            if status != 405:
                failures.append('%s %s: status %d, not 405' % (method, path, status))


def check_json_against_metrics(base, failures):
    """Every total of the page's JSON, read just before and just after a
    scrape, brackets the scrape's figure: they count the same things."""
    pairs = [('sip_from_user', 'sip_tunnel_sip_messages_total', 'direction="from_user"'),
             ('sip_to_server', 'sip_tunnel_sip_messages_total', 'direction="to_server"'),
             ('sip_from_server', 'sip_tunnel_sip_messages_total', 'direction="from_server"'),
             ('sip_to_user', 'sip_tunnel_sip_messages_total', 'direction="to_user"'),
             ('media_packets_received', 'sip_tunnel_media_packets_total', 'direction="received"'),
             ('media_packets_sent', 'sip_tunnel_media_packets_total', 'direction="sent"'),
             ('media_bytes_received', 'sip_tunnel_media_bytes_total', 'direction="received"'),
             ('media_bytes_sent', 'sip_tunnel_media_bytes_total', 'direction="sent"'),
             ('calls_started', 'sip_tunnel_calls_total', 'event="started"')]
    before = json.loads(fetch(base + '/status.json')[2])
    scrape = fetch(base + '/metrics')[2].decode()
    after = json.loads(fetch(base + '/status.json')[2])
    if (after['time_ms'] - before['time_ms']) > 1000:
        failures.append('JSON against /metrics: the three reads took over a second')
    for key, name, labels in pairs:
        low, high, value = before['totals'][key], after['totals'][key], metric(scrape, name, labels)
        if not low <= value <= high:
            failures.append('%s: /metrics %d outside the JSON %d .. %d' % (key, value, low, high))
    for reason, count in before['totals']['dropped'].items():
        value = metric(scrape, 'sip_tunnel_dropped_total', 'reason="%s"' % reason)
        if not count <= value <= after['totals']['dropped'][reason]:
            failures.append('drop %s: /metrics %d outside the JSON' % (reason, value))
    users = metric(scrape, 'sip_tunnel_users')
    if not min(before['now']['users'], after['now']['users']) <= users <= max(before['now']['users'],
                                                                              after['now']['users']):
        failures.append('users: /metrics %d, JSON %d and %d' % (users, before['now']['users'],
                                                                after['now']['users']))
    # The page's last second is what the counters added in that second.
    last = before['now']['last_second']
    series = before['history']['series']
    if series['media_packets_received'] and last['media_packets_received'] != series['media_packets_received'][-1]:
        failures.append('the last second differs from the newest sample of the history')


def open_browser(work):
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for flag in ('--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
                 '--disable-background-networking', '--disable-component-update', '--disable-sync',
                 '--window-size=1400,1800', '--user-data-dir=' + os.path.join(work, 'chromium')):
        options.add_argument(flag)
    options.set_capability('goog:loggingPrefs', {'browser': 'ALL'})
    os.makedirs(work, exist_ok=True)
    return webdriver.Chrome(service=Service(CHROMEDRIVER, log_path=os.path.join(work, 'chromedriver.log')),
                            options=options)


PAGE_STATE = '''
const plots = [...document.querySelectorAll('canvas')].map((c) => {
  const chart = Chart.getChart(c);
  return chart ? Math.min(...chart.data.datasets.map((d) => d.data.length)) : 0;
});
const rows = [...document.querySelectorAll('#live tr')].map((r) => [...r.cells].map((c) => c.textContent));
return {plots: plots, rows: rows, users: document.getElementById('now-users').textContent,
        packets: document.getElementById('now-packets').textContent,
        markup: document.querySelectorAll('td img, td *').length,
        workers: document.querySelectorAll('#workers tr').length};
'''


def main():
    source, build = sys.argv[1], sys.argv[2]
    options = dict(zip(sys.argv[3::2], sys.argv[4::2]))
    screenshot = options.get('--screenshot')
    workers = int(options.get('--workers', '1'))
    work = tempfile.mkdtemp(prefix='status-page-')
    os.symlink(AUDIO, os.path.join(work, 'g711a.pcap'))
    os.environ['XDG_CONFIG_HOME'] = os.path.join(work, 'config')  # no saved settings of the operator
    programs = Programs(work)
    driver = None
    failures = []
    try:
        sip_server = free_port(socket.SOCK_DGRAM)
        programs.start('sip-server', [SIPP, '-sf', os.path.join(source, 'tests/e2e/status_uas.xml'), '-i',
                                      '127.0.0.1', '-p', str(sip_server), '-mp', str(free_port_range()),
                                      '-rtp_echo', '-nostdin', '-timeout', '240'])
        listen = free_port(socket.SOCK_DGRAM)
        http = free_port(socket.SOCK_STREAM)
        base = 'http://127.0.0.1:%d' % http
        programs.start('server', [os.path.join(build, 'sip-tunnel-server'), '--headless', '--listen-ip', '127.0.0.1',
                                  '--listen-port', str(listen), '--remote-ip', '127.0.0.1', '--remote-port',
                                  str(sip_server), '--no-diagnostic', '--metrics', '127.0.0.1:%d' % http,
                                  '--workers', str(workers)])
        programs.wait_for('server', 'TUNNELING SERVER IS RUNNING')
        programs.start('client', [os.path.join(build, 'sip-tunnel-client'), '--server', '127.0.0.1:%d' % listen,
                                  '--local-port', '0'])
        phones_port = int(programs.wait_for('client', r'phones on 127\.0\.0\.1:(\d+)').group(1))
        target = '127.0.0.1:%d' % phones_port

        with open(os.path.join(work, 'register.csv'), 'w') as f:
            f.write('SEQUENTIAL\nregistered;\n')
        register = programs.start('register', [SIPP, '-sf', os.path.join(source, 'tests/e2e/uac_register.xml'),
                                               '-inf', 'register.csv', target, '-i', '127.0.0.1', '-p',
                                               str(free_port(socket.SOCK_DGRAM)), '-m', '1', '-nostdin',
                                               '-timeout', '30'])
        register.wait(timeout=40)
        if register.returncode != 0:
            failures.append('the registration failed:\n' + programs.log('register'))
        # Two long calls (about 60 s of audio each), one by a user named in HTML.
        for name, user in (('alice', 'alice'), ('hostile', HOSTILE)):
            with open(os.path.join(work, name + '.csv'), 'w') as f:
                f.write('SEQUENTIAL\n%s;\n' % user)
            programs.start('phone-' + name, [SIPP, '-sf', os.path.join(source, 'tests/e2e/status_call.xml'),
                                             '-inf', name + '.csv', target, '-i', '127.0.0.1', '-p',
                                             str(free_port(socket.SOCK_DGRAM)), '-mp', str(free_port_range()),
                                             '-m', '1', '-nostdin', '-timeout', '120'])

        check_headers(base, failures)

        driver = open_browser(work)
        driver.get(base + '/')
        state = None
        seen_packets = {}
        moving = False
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            state = driver.execute_script(PAGE_STATE)
            users = int(re.match(r'\d+', state['users']).group(0)) if re.match(r'\d+', state['users']) else 0
            listed = {row[1] for row in state['rows'] if len(row) > 1}
            # Per-call packets where the server knows them, else the relays' own.
            calls = json.loads(fetch(base + '/status.json')[2])['calls']['live']
            known = [c for c in calls if c['packets'][0] is not None]
            if known:
                moving = all(c['packets'][0] + c['packets'][1] > seen_packets.get(c['call_id'], -1) >= 0
                             for c in known) and len(known) >= 2
                seen_packets = {c['call_id']: c['packets'][0] + c['packets'][1] for c in known}
            else:
                moving = not state['packets'].startswith('0 /') and state['packets'] != '-'
            # With workers, every call names the worker that carries it.
            placed = workers == 1 or all(re.fullmatch(r'\d+', row[0]) for row in state['rows'])
            shown_workers = workers == 1 or state['workers'] == workers
            if (min(state['plots'] or [0]) >= 5 and {'alice', HOSTILE} <= listed and users >= 2 and moving and
                    placed and shown_workers):
                break
            time.sleep(1)
        else:
            failures.append('the page never showed both calls, 5 points on every plot, 2 users and packets '
                            'moving: %r' % state)
        if state and state['markup']:
            failures.append('a table cell holds markup')
        if screenshot:
            driver.save_screenshot(screenshot)
        try:
            alert = driver.switch_to.alert
            failures.append('a dialog opened: ' + alert.text)
        except NoAlertPresentException:
            pass
        for entry in driver.get_log('browser'):
            if entry['level'] in ('SEVERE', 'WARNING') or 'Content Security Policy' in entry['message']:
                failures.append('browser console: %s %s' % (entry['level'], entry['message']))

        check_json_against_metrics(base, failures)
    finally:
        if driver is not None:
            driver.quit()
        programs.stop_all()
    if failures:
        print('\n'.join(failures))
        print('logs in ' + work)
        for name in ('server', 'client'):
            print('--- %s\n%s' % (name, programs.log(name)[-3000:]))
        sys.exit(1)
    shutil.rmtree(work, ignore_errors=True)
    print('status page: both calls, the plots and the users shown; hostile text stayed text')


if __name__ == '__main__':
    main()
