#!/usr/bin/python3
"""The cost of the status page: the server's CPU while it carries calls with
audio, first with no browser, then with BROWSERS headless Chromium pages
open (each asks for /status.json once a second), over SECONDS each; and a
screenshot of the page during the load.

Usage: tools/status_page_load.py BUILD_DIR [SECONDS] [BROWSERS] [SCREENSHOT.png]
  e.g. tools/status_page_load.py build-e2e-rel 60 5 docs/screenshots/status-page.png
The calls: SIPp phones through one tunnel client, 4 new calls a second of
about 20 s of G.711 each (some 80 at a time), answered and echoed by SIPp.
"""

import json
import os
import socket
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'tests', 'e2e'))
import status_page_browser as page  # noqa: E402  (the test's harness)

SOURCE = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), '..'))


def cpu_seconds(pid):
    with open('/proc/%d/stat' % pid) as f:
        fields = f.read().rsplit(')', 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf('SC_CLK_TCK')


def measure(pid, seconds):
    start_cpu, start = cpu_seconds(pid), time.monotonic()
    time.sleep(seconds)
    return (cpu_seconds(pid) - start_cpu) / (time.monotonic() - start)


def main():
    build = os.path.abspath(sys.argv[1])
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 60
    browsers = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    screenshot = os.path.abspath(sys.argv[4]) if len(sys.argv) > 4 else None
    work = tempfile.mkdtemp(prefix='status-load-')
    os.symlink(page.AUDIO, os.path.join(work, 'g711a.pcap'))
    os.environ['XDG_CONFIG_HOME'] = os.path.join(work, 'config')
    programs = page.Programs(work)
    drivers = []
    try:
        sip_server = page.free_port(socket.SOCK_DGRAM)
        programs.start('sip-server', [page.SIPP, '-sf', os.path.join(SOURCE, 'tests/e2e/status_uas.xml'), '-i',
                                      '127.0.0.1', '-p', str(sip_server), '-mp', str(page.free_port_range()),
                                      '-rtp_echo', '-nostdin', '-timeout', str(int(seconds * 3 + 120))])
        listen, http = page.free_port(socket.SOCK_DGRAM), page.free_port(socket.SOCK_STREAM)
        server = programs.start('server', [os.path.join(build, 'sip-tunnel-server'), '--headless', '--listen-ip',
                                           '127.0.0.1', '--listen-port', str(listen), '--remote-ip', '127.0.0.1',
                                           '--remote-port', str(sip_server), '--no-diagnostic', '--metrics',
                                           '127.0.0.1:%d' % http])
        programs.wait_for('server', 'TUNNELING SERVER IS RUNNING')
        programs.start('client', [os.path.join(build, 'sip-tunnel-client'), '--server', '127.0.0.1:%d' % listen,
                                  '--local-port', '0'])
        phones = int(programs.wait_for('client', r'phones on 127\.0\.0\.1:(\d+)').group(1))
        with open(os.path.join(work, 'users.csv'), 'w') as f:
            f.write('SEQUENTIAL\n' + ''.join('user%d;\n' % i for i in range(200)))
        calls = int(4 * (seconds * 3 + 90))
        # Three rounds of the pcap: about 21 s a call.
        with open(os.path.join(SOURCE, 'tests/e2e/status_call.xml')) as f:
            scenario = f.read().replace('value="9"', 'value="3"')
        with open(os.path.join(work, 'call.xml'), 'w') as f:
            f.write(scenario)
        programs.start('phones', [page.SIPP, '-sf', 'call.xml', '-inf', 'users.csv', '127.0.0.1:%d' % phones, '-i',
                                  '127.0.0.1', '-p', str(page.free_port(socket.SOCK_DGRAM)), '-mp',
                                  str(page.free_port_range()), '-m', str(calls), '-r', '4', '-l', '200',
                                  '-nostdin', '-timeout', str(int(seconds * 3 + 120))])
        time.sleep(30)  # the calls reach their steady number
        before = measure(server.pid, seconds)
        for i in range(browsers):
            driver = page.open_browser(os.path.join(work, 'b%d' % i))
            driver.get('http://127.0.0.1:%d/' % http)
            drivers.append(driver)
        time.sleep(5)
        watched = measure(server.pid, seconds)
        if screenshot:
            drivers[0].save_screenshot(screenshot)
        while drivers:
            drivers.pop().quit()
        after = measure(server.pid, seconds)
        # The same from the other side: the server's CPU per answer, over a
        # burst of requests as the pages make them (the newest samples only).
        base = 'http://127.0.0.1:%d' % http
        last = json.loads(page.fetch(base + '/status.json')[2])['history']['last']
        burst = 500
        start_cpu, start = cpu_seconds(server.pid), time.monotonic()
        for _ in range(burst):
            page.fetch(base + '/status.json?since=%d' % last)
        spent, elapsed = cpu_seconds(server.pid) - start_cpu, time.monotonic() - start
        per_answer = (spent - elapsed * (before + after) / 2) / burst
        print('server CPU with calls, no page open:     %.2f %% of a core (before), %.2f %% (after)' %
              (before * 100, after * 100))
        print('server CPU with %d pages open:            %.2f %% of a core' % (browsers, watched * 100))
        print('difference against the mean of the two:  %+.2f %% of a core' % ((watched - (before + after) / 2) * 100))
        print('server CPU per /status.json answer:      %.3f ms, so %d pages once a second: %.2f %% of a core' %
              (per_answer * 1000, browsers, per_answer * browsers * 100))
    finally:
        for driver in drivers:
            driver.quit()
        programs.stop_all()
    print('logs in ' + work)


if __name__ == '__main__':
    main()
