#!/usr/bin/env python3
"""The bench host's page in a real browser: headless Chromium driven by Selenium against
morla-host on a simulated bus of two units (unit 2 at work, and leaving one request in 61
unanswered, so that it goes stale now and then and its history has outages).

Usage: page_test.py --host MORLA_HOST --root WEB_ROOT --out OUTPUT_DIR [unittest arguments]
"""

import argparse
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

ARGS = None
INTERVAL_S = 1
WAIT_S = 30
WRITE_TOKEN = 'w-' + os.urandom(12).hex()
READ_TOKEN = 'r-' + os.urandom(12).hex()
RETURN_AIR = '1#回风温度'
TEMPERATURE_SET_POINT = '温度设定点'
DESKTOP = (1280, 1000)
PHONE = (390, 844)


class Host:
    """morla-host on the simulator with the HTTP API, the page and a history file."""

    def __init__(self, work):
        tokens = os.path.join(work, 'tokens')
        with open(os.open(tokens, os.O_WRONLY | os.O_CREAT, 0o600), 'w') as f:
            for name, role, token in (('bench', 'write', WRITE_TOKEN), ('viewer', 'read', READ_TOKEN)):
                f.write('%s %s %s\n' % (name, role, hashlib.sha256(token.encode()).hexdigest()))
        self.log = open(os.path.join(work, 'host.log'), 'w+')
        self.process = subprocess.Popen(
            [ARGS.host, '--simulate', '--unit', '1', '--unit', '2:model=on,fault=drop:61',
             '--timeout-ms', '200', '--interval', str(INTERVAL_S),
             '--history', os.path.join(work, 'h.db'), '--http', '127.0.0.1:0',
             '--http-tokens', tokens, '--http-root', ARGS.root],
            cwd=work, stdout=self.log, stderr=subprocess.STDOUT)
        # the host names the port the kernel gave it: "... API and page at http://HOST:PORT/"
        deadline = time.monotonic() + WAIT_S
        self.base = None
        while True:
            with open(self.log.name) as log:
                found = re.search(r'API and page at (http://\S+?)/?$', log.read(), re.M)
            if found:
                self.base = found.group(1)
                try:
                    self.get('/api/v1/units')
                    return
                except (OSError, urllib.error.URLError):
                    pass
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise RuntimeError('morla-host did not serve; see ' + self.log.name)
            time.sleep(0.2)

    def request(self, method, path, body=None, headers=None):
        """The status and the JSON answer (None when it has none)."""
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(self.base + path, data=data, method=method, headers=headers or {})
        if data is not None:
            req.add_header('Content-Type', 'application/json')
        try:
            with urllib.request.urlopen(req, timeout=10) as answer:
                return answer.status, json.loads(answer.read() or b'null')
        except urllib.error.HTTPError as error:
            text = error.read()
            try:
                return error.code, json.loads(text)
            except ValueError:
                return error.code, None

    def get(self, path):
        status, body = self.request('GET', path)
        if status != 200:
            raise OSError('%s answered %d' % (path, status))
        return body

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.log.close()


def start_browser(work):
    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which('chromium') or '/usr/bin/chromium'
    for arg in ('--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
                '--disable-background-networking', '--disable-component-update', '--disable-sync',
                '--user-data-dir=' + os.path.join(work, 'chromium'),
                '--window-size=%d,%d' % DESKTOP, '--lang=en-US'):
        options.add_argument(arg)
    if os.geteuid() == 0:
        options.add_argument('--no-sandbox')  # Chromium refuses to run as root with its sandbox
    options.set_capability('goog:loggingPrefs', {'browser': 'ALL'})
    service = Service(shutil.which('chromedriver') or '/usr/bin/chromedriver',
                      log_path=os.path.join(work, 'chromedriver.log'))
    return webdriver.Chrome(service=service, options=options)


class PageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix='morla-web-')
        os.makedirs(ARGS.out, exist_ok=True)
        cls.host = Host(cls.work)
        try:
            cls.browser = start_browser(cls.work)
        except Exception:
            cls.host.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.browser.quit()
        cls.host.stop()
        shutil.rmtree(cls.work, ignore_errors=True)

    def setUp(self):
        self.browser.set_window_size(*DESKTOP)
        self.browser.get(self.host.base + '/')
        self.browser.execute_script('sessionStorage.clear()')
        self.browser.get(self.host.base + '/')
        self.until(lambda b: len(self.cards()) == 2, 'both unit cards')

    # ---- helpers ---------------------------------------------------------------------------

    def until(self, condition, what, timeout=WAIT_S):
        return WebDriverWait(self.browser, timeout, 0.1).until(condition, 'waited for ' + what)

    def cards(self):
        return self.browser.find_elements(By.CSS_SELECTOR, '#units .card')

    def card(self, slave):
        return self.browser.find_element(By.ID, 'unit-%d' % slave)

    def in_card(self, slave, selector):
        return self.card(slave).find_element(By.CSS_SELECTOR, selector)

    def value_text(self, slave, signal):
        # read in one step: the card's value rows are drawn anew on every round
        return self.browser.execute_script(
            'const cell = document.querySelector(arguments[0]); return cell && cell.textContent;',
            '#unit-%d tr[data-signal="%s"] td' % (slave, signal))

    def use_token(self, token, role):
        self.browser.find_element(By.ID, 'token').send_keys(token)
        self.browser.find_element(By.CSS_SELECTOR, '#token-form button[type=submit]').click()
        self.until(lambda b: b.find_element(By.ID, 'token-state').get_attribute('data-role') == role,
                   'the token taken as ' + role)

    def console_errors(self):
        return [e['message'] for e in self.browser.get_log('browser') if e['level'] == 'SEVERE']

    def unit_round(self, slave):
        return self.host.get('/api/v1/units/%d' % slave)

    # ---- tests -----------------------------------------------------------------------------

    def test_live_cards_without_console_errors(self):
        self.until(lambda b: self.value_text(1, RETURN_AIR) == '24.5 °C', "unit 1's return air")
        for slave in (1, 2):
            self.assertEqual(self.in_card(slave, '[data-field=slave]').text, str(slave))
            self.assertTrue(self.in_card(slave, '[data-field=simulated]').is_displayed(), slave)
            self.assertIn(self.in_card(slave, '[data-field=state]').text, ('Online', 'Stale'), slave)
        self.assertIn('°C', self.value_text(1, TEMPERATURE_SET_POINT))
        self.assertTrue(self.card(1).find_elements(By.CSS_SELECTOR, '.alarms li'))
        # unit 2 is at work: its return air moves from round to round
        first = self.value_text(2, RETURN_AIR)
        self.until(lambda b: self.value_text(2, RETURN_AIR) != first, "unit 2's return air to move")
        untranslated = self.browser.execute_script(
            "return [...document.querySelectorAll('[data-text]')]"
            ".filter((e) => e.textContent === e.dataset.text).map((e) => e.dataset.text)")
        self.assertEqual(untranslated, [], 'keys missing from the text table')
        self.assertEqual(self.console_errors(), [])

    def test_signals_searchable_with_gloss(self):
        rows = lambda: [r for r in self.browser.find_elements(By.CSS_SELECTOR, '#names-table tbody tr')
                        if r.is_displayed()]
        self.until(lambda b: len(rows()) > 10, 'the signal list')
        everything = len(rows())
        self.browser.find_element(By.ID, 'names-search').send_keys(RETURN_AIR)
        found = rows()
        self.assertTrue(0 < len(found) < everything)
        cells = [c.text for c in found[0].find_elements(By.TAG_NAME, 'td')]
        self.assertEqual(cells[0], RETURN_AIR)
        self.assertTrue(cells[1], 'an English gloss')
        self.assertEqual(cells[3], '°C')

    def test_without_write_token_no_controls_and_writes_refused(self):
        controls = lambda: [c for c in self.browser.find_elements(By.CSS_SELECTOR, '[data-field=controls]')
                            if c.is_displayed()]
        self.assertEqual(controls(), [])
        self.use_token(READ_TOKEN, 'read')
        self.assertEqual(controls(), [])
        before = self.unit_round(1)['values'][TEMPERATURE_SET_POINT]
        # a request another page could forge carries no token header: refused, as is a read token
        for headers, status in (({}, 401), ({'Authorization': 'Bearer ' + READ_TOKEN}, 403),
                                ({'Authorization': 'Bearer not-a-token'}, 401)):
            got, _ = self.host.request('PUT', '/api/v1/units/1/set-points/temperature',
                                       {'value': 30.5}, headers)
            self.assertEqual(got, status, headers)
        forged = self.browser.execute_async_script('''
            const done = arguments[arguments.length - 1];
            fetch('/api/v1/units/1/set-points/temperature', {method: 'PUT', credentials: 'include',
                  headers: {'Content-Type': 'application/json'}, body: '{"value": 30.5}'})
              .then((r) => done(r.status), (e) => done(String(e)));''')
        self.assertEqual(forged, 401)
        time.sleep(2 * INTERVAL_S)
        self.assertEqual(self.unit_round(1)['values'][TEMPERATURE_SET_POINT], before)

    def test_set_point_through_page_confirmed_and_read_back(self):
        self.use_token(WRITE_TOKEN, 'write')
        self.until(lambda b: self.in_card(1, '[data-field=controls]').is_displayed(), 'the controls')
        form = self.in_card(1, 'form[data-action=temperature]')
        form.find_element(By.NAME, 'value').send_keys('23.5')
        form.find_element(By.CSS_SELECTOR, 'button[type=submit]').click()
        question = self.in_card(1, '[data-field=question]')
        self.until(lambda b: question.is_displayed(), 'the confirmation step')
        self.assertIn('23.5', question.text)
        self.assertNotEqual(self.unit_round(1)['values'][TEMPERATURE_SET_POINT], 23.5,
                            'nothing sent before the confirmation')
        self.in_card(1, '[data-field=yes]').click()
        outcome = self.in_card(1, '[data-field=outcome]')
        self.until(lambda b: outcome.get_attribute('data-outcome'), 'the outcome')
        self.assertEqual(outcome.get_attribute('data-outcome'), 'confirmed', outcome.text)
        self.assertIn('confirmed', outcome.text)
        self.until(lambda b: self.value_text(1, TEMPERATURE_SET_POINT) == '23.5 °C',
                   'the next round on the page')
        self.assertEqual(self.unit_round(1)['values'][TEMPERATURE_SET_POINT], 23.5)

    def test_unit_going_stale_and_the_outage_in_the_chart(self):
        state = lambda: self.card(2).get_attribute('data-state')
        self.until(lambda b: state() == 'online', 'unit 2 online')
        # each change of the card's state as the page drew it: the state, the wall-clock time,
        # the state's text, the reason and the return air shown
        self.browser.execute_script('''
            window.stateChanges = [];
            const card = document.getElementById('unit-2');
            const shown = (selector) => card.querySelector(selector).textContent;
            new MutationObserver(() => stateChanges.push([
                card.dataset.state, Date.now() / 1000, shown('[data-field=state]'),
                shown('[data-field=reason]'), shown('tr[data-signal="%s"] td')]))
              .observe(card, {attributes: true, attributeFilter: ['data-state']});''' % RETURN_AIR)
        deadline = time.monotonic() + WAIT_S
        while not self.unit_round(2).get('stale'):
            self.assertLess(time.monotonic(), deadline, 'unit 2 never went stale')
            time.sleep(0.05)
        host_stale_at = time.time()
        stale = lambda: [c for c in self.browser.execute_script('return stateChanges') if c[0] == 'stale']
        self.until(lambda b: stale(), 'unit 2 stale on the page')
        _, page_stale_at, text, reason, return_air = stale()[0]
        self.assertLess(page_stale_at - host_stale_at, INTERVAL_S, 'stale within one round')
        self.assertEqual(text, 'Stale')
        self.assertIn('timed out', reason)
        self.assertIn('°C', return_air, 'the last values stay')
        # once it answers again the chart is drawn anew with the outage as a gap
        self.until(lambda b: state() == 'online', 'unit 2 back')
        chart = self.in_card(2, '[data-field=chart]')
        self.until(lambda b: int(chart.get_attribute('data-gaps') or 0) >= 1, 'a gap in the chart')
        self.assertGreater(int(chart.get_attribute('data-points')), 0)
        self.assertTrue(chart.find_elements(By.TAG_NAME, 'canvas'))
        self.assertTrue(self.in_card(2, '[data-field=outages]').text.startswith('No answer'))

    def test_screenshots_at_desktop_and_phone_width(self):
        self.until(lambda b: self.value_text(1, RETURN_AIR) == '24.5 °C', "unit 1's return air")
        self.until(lambda b: self.in_card(1, '[data-field=chart] canvas'), 'the chart')
        for name, size in (('desktop', DESKTOP), ('phone', PHONE)):
            self.browser.set_window_size(*size)
            width = self.browser.execute_script('return document.documentElement.clientWidth')
            overflow = self.browser.execute_script(
                'return document.documentElement.scrollWidth - document.documentElement.clientWidth')
            self.assertLessEqual(overflow, 0, name + ': nothing wider than the window')
            for slave in (1, 2):
                card = self.card(slave)
                self.assertLessEqual(card.rect['width'], width, name)
                self.assertTrue(self.value_text(slave, RETURN_AIR).endswith('°C'), name)
            self.assertTrue(self.browser.save_screenshot(os.path.join(ARGS.out, 'page-%s.png' % name)))


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument('--host', required=True, help='the morla-host program')
    parser.add_argument('--root', required=True, help='the page folder (--http-root)')
    parser.add_argument('--out', required=True, help='where the screenshots go')
    ARGS, rest = parser.parse_known_args()
    ARGS.host, ARGS.root, ARGS.out = (os.path.abspath(p) for p in (ARGS.host, ARGS.root, ARGS.out))
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == '__main__':
    main()
