#!/usr/bin/python3
"""The console in a real browser: headless Chromium driven by Selenium, on loopback, beside the
real quenwickd with a simulated network logger, against the private MariaDB.

Signs in, sees the simulated logger's live value turn red past its limit, edits a limit and sees
the simulated logger receive it, draws the chart, downloads the CSV, shows a logger named like
markup as text without running it, manages users and tokens, sends an area's test e-mail through
the server to an SMTP server on loopback, signs changes on a console that asks for signatures,
keeps the language with the user, shows the server's health from its metrics endpoint (and
"unknown" once the server has stopped), and checks that nothing answers without a session.

Arguments: --web, --server, --sim (program files), --schema (the front end's tables), --sink (the
SMTP server for tests). Reads
QUENWICK_TEST_DB_HOST/PORT/USER/SOCKET; exits 77 (skipped) without them or without a browser.
"""
import argparse
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

SKIP = 77
SERIAL = 'BRNETWORK1'
XSS_SERIAL = 'BRXSS00001'
XSS_NAME = '<img src=x onerror=alert(1)>'
PASSWORD = 'browser test password'
# Every API route but signing in, as the console's route table has them.
UNAUTHENTICATED = [
    ('GET', '/api/v1/session'), ('DELETE', '/api/v1/session'), ('GET', '/api/v1/sessions'),
    ('DELETE', '/api/v1/sessions/others'), ('POST', '/api/v1/password'),
    ('PUT', '/api/v1/language'), ('GET', '/api/v1/loggers'), ('POST', '/api/v1/loggers'),
    ('GET', '/api/v1/loggers/{serial}'), ('PATCH', '/api/v1/loggers/{serial}'),
    ('DELETE', '/api/v1/loggers/{serial}'), ('GET', '/api/v1/loggers/{serial}/readings'),
    ('GET', '/api/v1/loggers/{serial}/readings.csv'), ('GET', '/api/v1/loggers/{serial}/rows'),
    ('GET', '/api/v1/areas'), ('POST', '/api/v1/areas'), ('PATCH', '/api/v1/areas/1'),
    ('DELETE', '/api/v1/areas/1'), ('POST', '/api/v1/areas/1/test-email'),
    ('GET', '/api/v1/test-emails/1'), ('GET', '/api/v1/recipients'),
    ('POST', '/api/v1/recipients'), ('PATCH', '/api/v1/recipients/1'),
    ('DELETE', '/api/v1/recipients/1'), ('GET', '/api/v1/alarms'),
    ('POST', '/api/v1/alarms/1/acknowledge'), ('GET', '/api/v1/reports'),
    ('POST', '/api/v1/reports'), ('GET', '/api/v1/reports/1'), ('GET', '/api/v1/reports/1.pdf'),
    ('GET', '/api/v1/audit'), ('GET', '/api/v1/audit.csv'), ('GET', '/api/v1/users'),
    ('POST', '/api/v1/users'), ('PATCH', '/api/v1/users/admin'), ('GET', '/api/v1/tokens'),
    ('POST', '/api/v1/tokens'), ('DELETE', '/api/v1/tokens/1'),
]


def free_port():
    s = socket.socket()
    s.bind(('127.0.0.1', 0))
    port = s.getsockname()[1]
    s.close()
    return port


def shot(d, name):
    """Saves a screenshot when QUENWICK_SCREENSHOTS names a folder, for a look at the pages."""
    folder = os.environ.get('QUENWICK_SCREENSHOTS')
    if folder:
        d.save_screenshot(os.path.join(folder, name + '.png'))


def wait_for(check, limit, what):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        try:
            value = check()
            if value:
                return value
        except Exception:  # a page still loading
            pass
        time.sleep(0.2)
    raise AssertionError('timed out waiting for ' + what)


class Run:
    def __init__(self, args):
        self.args = args
        self.children = []
        self.home = tempfile.mkdtemp(prefix='qwbrowser-')
        self.db_name = 'qwb_%d' % os.getpid()
        env = os.environ
        self.db = dict(host=env['QUENWICK_TEST_DB_HOST'], port=env['QUENWICK_TEST_DB_PORT'],
                       user=env['QUENWICK_TEST_DB_USER'])

    def sql(self, statement, database=True):
        command = ['mariadb', '--no-defaults', '--protocol=tcp', '-h', self.db['host'],
                   '-P', self.db['port'], '-u', self.db['user'], '-N', '-B']
        if database:
            command.append(self.db_name)
        out = subprocess.run(command, input=statement, capture_output=True, text=True, check=True)
        return out.stdout.strip()

    def start(self, command, **kw):
        child = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                 text=True, **kw)
        self.children.append(child)
        return child

    def stop(self):
        for child in reversed(self.children):
            if child.poll() is None:
                child.send_signal(signal.SIGTERM)
                try:
                    child.wait(20)
                except subprocess.TimeoutExpired:
                    child.kill()
                    child.wait()
        try:
            self.sql('drop database if exists `%s`' % self.db_name, database=False)
        except subprocess.CalledProcessError:
            pass
        shutil.rmtree(self.home, ignore_errors=True)


def read_until(child, text, limit):
    """Reads the child's output lines until one contains text."""
    os.set_blocking(child.stdout.fileno(), False)
    seen = []
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        line = child.stdout.readline()
        if line:
            seen.append(line.rstrip())
            if text in line:
                return seen
        else:
            if child.poll() is not None:
                break
            time.sleep(0.05)
    raise AssertionError('no line with %r; saw:\n%s' % (text, '\n'.join(seen[-30:])))


def browser(download_dir, lang='en-US'):
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    options = webdriver.ChromeOptions()
    for a in ['--headless=new', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
              '--disable-component-update', '--disable-sync', '--no-first-run',
              '--user-data-dir=' + tempfile.mkdtemp(prefix='qwchrome-'), '--window-size=1280,1000',
              '--lang=' + lang]:
        options.add_argument(a)
    options.set_capability('goog:loggingPrefs', {'browser': 'ALL'})
    options.add_experimental_option('prefs', {
        'download.default_directory': download_dir, 'download.prompt_for_download': False,
        'intl.accept_languages': lang})
    return webdriver.Chrome(service=Service(shutil.which('chromedriver')), options=options)


def alarm_is_acknowledged(run, d, base):
    """The server's alarm for the simulated logger stands out on the home page and in the badge
    until an operator acknowledges it with a comment; the comment and its author are shown."""
    from selenium.webdriver.common.by import By

    wait_for(lambda: run.sql("select count(*) from `to_alarm_email` where `alarm_log_sn`='%s'"
                             % SERIAL) != '0', 90, 'the server to queue the alarm')
    d.get(base + '/')
    wait_for(lambda: not d.find_element(By.ID, 'open-alarms').get_attribute('hidden'), 20,
             'the unacknowledged alarm on the home page')
    wait_for(lambda: d.find_element(By.ID, 'alarm-badge').text not in ('', '0'), 20,
             'the alarm count in the badge')
    d.get(base + '/alarms.html')
    card = wait_for(lambda: d.find_elements(By.CSS_SELECTOR, '.event.open'), 20,
                    'the open alarm event')[0]
    assert SERIAL in card.text, card.text
    shot(d, 'alarms-en')
    card.find_element(By.CSS_SELECTOR, 'input.comment').send_keys('Door closed, checked by hand')
    card.find_element(By.CSS_SELECTOR, 'button[type=submit]').click()
    wait_for(lambda: run.sql("select count(*) from `to_alarm_email` where `alarm_log_sn`='%s' "
                             "and `alarm_comment_sign`='admin'" % SERIAL) != '0', 10,
             'the remark in the alarm rows')
    d.find_element(By.ID, 'show').send_keys('a')  # "All": acknowledged events too
    wait_for(lambda: 'Door closed, checked by hand' in d.find_element(By.ID, 'events').text, 10,
             'the remark with its author')


def users_and_tokens(run, d, base):
    """An admin adds an operator, makes a token for scripts that is shown once and works, and
    revokes it."""
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import Select

    d.get(base + '/account.html')
    wait_for(lambda: not d.find_element(By.ID, 'admin').get_attribute('hidden'), 10,
             'the admin section')
    d.find_element(By.ID, 'user-name').send_keys('operator1')
    Select(d.find_element(By.ID, 'user-role')).select_by_value('operator')
    d.find_element(By.ID, 'user-password').send_keys('operator password 1')
    d.find_element(By.CSS_SELECTOR, '#add-user button[type=submit]').click()
    wait_for(lambda: 'operator1' in [r.find_element(By.TAG_NAME, 'td').text
                                     for r in d.find_elements(By.CSS_SELECTOR, '#users tr')],
             10, 'the new user in the list')
    role = run.sql("select `wu_role` from `to_web_user` where `wu_name`='operator1'")
    assert role == 'operator', role

    d.find_element(By.ID, 'token-user').send_keys('operator1')
    d.find_element(By.ID, 'token-label').send_keys('nightly export')
    d.find_element(By.CSS_SELECTOR, '#add-token button[type=submit]').click()
    wait_for(lambda: not d.find_element(By.ID, 'token-shown').get_attribute('hidden'), 10,
             'the new token shown')
    token = d.find_element(By.ID, 'token-value').text
    assert len(token) == 64, token
    stored = run.sql("select count(*) from `to_web_token` where `wt_digest`='%s'" % token)
    assert stored == '0', 'the token itself is never stored'

    def loggers_with_token():
        request = urllib.request.Request(base + '/api/v1/loggers',
                                         headers={'Authorization': 'Bearer ' + token})
        try:
            with urllib.request.urlopen(request) as res:
                return res.status
        except urllib.error.HTTPError as e:
            return e.code
    assert loggers_with_token() == 200
    row = wait_for(lambda: [r for r in d.find_elements(By.CSS_SELECTOR, '#tokens tr')
                            if 'nightly export' in r.text], 10, 'the token in the list')[0]
    row.find_element(By.TAG_NAME, 'button').click()
    wait_for(lambda: loggers_with_token() == 401, 10, 'the revoked token refused')
    shot(d, 'account-en')


def areas_and_recipients(run, d, base):
    """An admin makes an area of the simulated logger and a recipient for it; the server's lists
    hold them, and the page says which recipient the server will not mail."""
    from selenium.webdriver.common.by import By

    d.get(base + '/areas.html')
    wait_for(lambda: d.find_elements(By.CSS_SELECTOR, '#area-loggers input'), 10,
             'the loggers to choose from')
    d.find_element(By.ID, 'area-name').send_keys('Cold room A')
    d.find_element(By.CSS_SELECTOR, '#area-loggers input[value="%s"]' % SERIAL).click()
    d.find_element(By.ID, 'area-save').click()
    wait_for(lambda: 'Cold room A' in d.find_element(By.ID, 'areas').text, 10, 'the new area')
    log_id = run.sql("select `log_id` from `to_logger_info` where `log_sn`='%s'" % SERIAL)
    group = run.sql("select `area_group` from `to_area` where `area_name`='Cold room A'")
    assert group == log_id, (group, log_id)
    area_id = run.sql("select `area_id` from `to_area` where `area_name`='Cold room A'")

    for name, email in (('Ana', 'ana@example.com'), ('Bo', 'bo at example')):
        wait_for(lambda: d.find_elements(By.CSS_SELECTOR, '#recipient-areas input'), 10,
                 'the areas to choose from')
        d.find_element(By.ID, 'recipient-name').send_keys(name)
        d.find_element(By.ID, 'recipient-mobile').send_keys('13800000001')
        d.find_element(By.ID, 'recipient-email').send_keys(email)
        d.find_element(By.CSS_SELECTOR, '#recipient-areas input[value="%s"]' % area_id).click()
        d.find_element(By.ID, 'recipient-save').click()
        wait_for(lambda: name in d.find_element(By.ID, 'recipients').text, 10, 'the recipient')
    rows = {r.find_element(By.TAG_NAME, 'td').text: r
            for r in d.find_elements(By.CSS_SELECTOR, '#recipients tr')}
    assert 'not sent' not in rows['Ana'].text, rows['Ana'].text
    assert 'not sent' in rows['Bo'].text, rows['Bo'].text
    stored = run.sql("select `a_group` from `to_admin` where `a_name`='Ana'")
    assert stored == area_id, (stored, area_id)
    shot(d, 'areas-en')

    # The area's test e-mail leaves through the server's e-mail thread, to Ana only.
    row = d.find_element(By.CSS_SELECTOR, '#areas tr[data-area="%s"]' % area_id)
    [b for b in row.find_elements(By.TAG_NAME, 'button') if b.text == 'Send a test e-mail'][0].click()
    wait_for(lambda: 'the server sent it to 1 recipients' in
             d.find_element(By.ID, 'test-mail-message').text, 30, 'the server to send the test')
    with open(run.mail_out, encoding='utf-8') as f:
        mails = [json.loads(line) for line in f if line.strip()]
    tests = [m for m in mails if m['parsed']['subject'] == 'Quenwick EMail Test']
    assert len(tests) == 1 and tests[0]['rcpt_tos'] == ['ana@example.com'], mails
    shot(d, 'areas-test-mail-en')


def signed_change(run, d, base, chinese):
    """On a console that asks for signatures, a change opens the signature dialog; the reason
    and the fact that the password was given again reach the audit trail. In English an area is
    made, in Chinese it is removed."""
    from selenium.webdriver.common.by import By

    d.get(base + '/areas.html')
    wait_for(lambda: d.find_elements(By.CSS_SELECTOR, '#area-loggers input'), 10, 'the areas page')
    if not chinese:
        d.find_element(By.ID, 'area-name').send_keys('Signed area')
        d.find_element(By.ID, 'area-save').click()
        reason, action = 'New cold room, approved by QA', 'area-create'
    else:
        row = wait_for(lambda: [r for r in d.find_elements(By.CSS_SELECTOR, '#areas tr')
                                if 'Signed area' in r.text], 10, 'the signed area')[0]
        row.find_elements(By.TAG_NAME, 'button')[-1].click()
        d.switch_to.alert.accept()
        reason, action = '冷库已拆除', 'area-remove'
    dialog = wait_for(lambda: d.find_element(By.ID, 'signature'), 10, 'the signature dialog')
    title = dialog.find_element(By.TAG_NAME, 'h2').text
    assert title == ('签署此更改' if chinese else 'Sign this change'), title
    shot(d, 'signature-zh' if chinese else 'signature-en')
    d.find_element(By.ID, 'signature-reason').send_keys(reason)
    d.find_element(By.ID, 'signature-password').send_keys(PASSWORD)
    d.find_element(By.ID, 'signature-ok').click()
    wait_for(lambda: ('Signed area' in d.find_element(By.ID, 'areas').text) != chinese, 10,
             'the signed change')
    audit = run.sql("select concat(`wa_reason`,'|',`wa_reauthenticated`) from `to_web_audit` "
                    "where `wa_action`='%s' and `wa_target`='Signed area'" % action)
    assert audit == reason + '|1', audit


def figure(d, name):
    """The value of one row of the Server page."""
    from selenium.webdriver.common.by import By
    return d.find_element(By.ID, 'figure-' + name).find_element(By.TAG_NAME, 'td').text


def server_page(d, base):
    """The admin's Server page reads the running quenwickd's metrics endpoint: running, the
    database up and the simulated network logger answering."""
    d.get(base + '/server.html')
    wait_for(lambda: figure(d, 'running') == 'yes', 20, 'the server shown as running')
    wait_for(lambda: figure(d, 'network') == '1 of 1 answering', 30,
             'the simulated logger on the Server page')
    assert figure(d, 'database') == 'up', figure(d, 'database')
    assert 'queued' in figure(d, 'emails'), figure(d, 'emails')
    state = d.execute_script("return document.getElementById('server-state').textContent")
    assert 'metrics endpoint at 127.0.0.1:' in state, state
    shot(d, 'server-en')


def language_follows_the_user(d, base):
    """The language switch is kept with the user: another browser, whose own language is
    English, shows the console in Chinese after this user signs in there."""
    from selenium.webdriver.common.by import By

    d.get(base + '/')
    wait_for(lambda: d.find_element(By.ID, 'language'), 10, 'the header bar')
    d.find_element(By.ID, 'language').click()
    wait_for(lambda: d.execute_script('return document.documentElement.lang') == 'zh-CN', 10,
             'the page in Chinese')
    other = browser(tempfile.mkdtemp(prefix='qwdl-'), 'en-US')
    try:
        other.get(base + '/signin.html')
        wait_for(lambda: other.execute_script('return document.documentElement.lang') == 'en', 10,
                 'the sign-in page in the browser\'s English')
        other.find_element(By.ID, 'name').send_keys('admin')
        other.find_element(By.ID, 'password').send_keys(PASSWORD)
        other.find_element(By.ID, 'submit').click()
        wait_for(lambda: other.current_url == base + '/', 10, 'the home page after sign-in')
        wait_for(lambda: other.execute_script('return document.documentElement.lang') == 'zh-CN',
                 10, 'the home page in the user\'s Chinese')
        # The header bar is drawn after the page's language is set.
        wait_for(lambda: other.find_element(By.ID, 'language').text == 'English', 10,
                 'the switch back to English in the header bar')
        shot(other, 'home-zh')
        other.get(base + '/logger.html?serial=' + SERIAL)
        wait_for(lambda: other.find_elements(By.CSS_SELECTOR, '#chart canvas'), 20, 'the chart')
        wait_for(lambda: 'CH1' in other.find_element(By.ID, 'legend').text, 10, 'the legend')
        shot(other, 'logger-zh')
        other.get(base + '/account.html')
        wait_for(lambda: other.find_elements(By.CSS_SELECTOR, '#tokens tr'), 10, 'the tokens')
        shot(other, 'account-zh')
        other.get(base + '/areas.html')
        wait_for(lambda: other.find_elements(By.CSS_SELECTOR, '#recipients tr'), 10, 'the areas')
        shot(other, 'areas-zh')
        other.get(base + '/alarms.html')
        other.find_element(By.ID, 'show').send_keys('\ue015')  # the second choice: all
        wait_for(lambda: other.find_elements(By.CSS_SELECTOR, '.event'), 10, 'the alarms')
        shot(other, 'alarms-zh')
        other.get(base + '/reports.html')
        wait_for(lambda: other.find_elements(By.CSS_SELECTOR, '#reports tr'), 10, 'the reports')
        failed = other.find_element(By.CSS_SELECTOR, '#reports td.error').text
        assert '该时间段内没有读数' in failed, failed
        shot(other, 'reports-zh')
        other.get(base + '/server.html')
        wait_for(lambda: figure(other, 'running') == '是', 20, 'the Server page in Chinese')
        shot(other, 'server-zh')
    finally:
        other.quit()


def main():
    parser = argparse.ArgumentParser()
    for name in ('--web', '--server', '--sim', '--schema', '--sink'):
        parser.add_argument(name, required=True)
    args = parser.parse_args()
    if not os.environ.get('QUENWICK_TEST_DB_HOST'):
        print('QUENWICK_TEST_DB_* not set; run scripts/db start and source var/db.env')
        return SKIP
    try:
        import selenium  # noqa: F401
    except ImportError:
        print('python3-selenium is not installed')
        return SKIP
    if not shutil.which('chromedriver') or not shutil.which('mariadb'):
        print('chromium-driver or mariadb-client is not installed')
        return SKIP

    run = Run(args)
    try:
        return scenario(run, args)
    finally:
        run.stop()


def scenario(run, args):
    from selenium.common.exceptions import NoAlertPresentException
    from selenium.webdriver.common.by import By

    run.sql('create database `%s` character set utf8mb4' % run.db_name, database=False)
    with open(args.schema, encoding='utf-8') as f:
        run.sql(f.read())
    device_port, web_port = free_port(), free_port()
    metrics_port, signed_port = free_port(), free_port()
    # An SMTP server on loopback for the server's e-mail thread.
    run.mail_out = os.path.join(run.home, 'mail.jsonl')
    sink = run.start(['/usr/bin/python3', args.sink, '--out', run.mail_out],
                     stdin=subprocess.PIPE)
    smtp_port = int(read_until(sink, '', 30)[-1])
    run.sql("insert into `to_config` (`co_name`,`co_value`) values ('soft_web_com','%d'),"
            "('soft_com','%s/no-bus'),('soft_recorde','60')" % (device_port, run.home))
    run.sql("insert into `to_logger_info` (`log_sn`,`log_comm_type`,`log_check`,`log_state`,"
            "`log_refresh`,`log_name`) values ('%s',1,0,1,10,'Browser test'),"
            "('%s',1,0,1,10,'%s')" % (SERIAL, XSS_SERIAL, XSS_NAME))
    # An area holding the simulated logger, so that its alarm is queued for the alarm page.
    run.sql("insert into `to_area` (`area_name`,`area_group`) select 'Setup', `log_id` from "
            "`to_logger_info` where `log_sn`='%s'" % SERIAL)
    with open(os.path.join(run.home, 'Quenwick.ini'), 'w') as ini:
        ini.write('[DATABASE]\nHOST=%s\nPORT=%s\nUSER=%s\nPASSWORD=\nDBNAME=%s\nSERVICE=\n'
                  '[SYSTEM]\nTIMESYNC=1\nPDFPATH=reports\n[SMTP]\nSERVER=127.0.0.1\nPORT=%d\n'
                  '[WEB]\nLISTEN=127.0.0.1:%d\n[METRICS]\nLISTEN=127.0.0.1:%d\n'
                  % (run.db['host'], run.db['port'], run.db['user'], run.db_name, smtp_port,
                     web_port, metrics_port))
    # A second console on the same database that asks for signatures.
    signed_home = os.path.join(run.home, 'signed')
    os.mkdir(signed_home)
    with open(os.path.join(signed_home, 'Quenwick.ini'), 'w') as ini:
        ini.write('[DATABASE]\nHOST=%s\nPORT=%s\nUSER=%s\nPASSWORD=\nDBNAME=%s\nSERVICE=\n'
                  '[WEB]\nLISTEN=127.0.0.1:%d\nSIGNATURE=1\n'
                  % (run.db['host'], run.db['port'], run.db['user'], run.db_name, signed_port))

    server = run.start([args.server, '--home', run.home])
    read_until(server, 'Start working thread...', 60)
    # Channel 1 starts just under the simulator's high limit of 40.0 and walks past it.
    sim = run.start([args.sim, 'tcp', '--connect', '127.0.0.1:%d' % device_port, '--sn', SERIAL,
                     '--values', '355,600,0,0', '--drift-to', '455', '--type', '1',
                     '--format', '2'])
    added = subprocess.run([args.web, '--home', run.home, '--add-user', 'admin', '--role',
                            'admin'], input=PASSWORD + '\n', capture_output=True, text=True)
    assert added.returncode == 0, added.stderr
    web = run.start([args.web, '--home', run.home])
    read_until(web, 'listening on http://127.0.0.1:%d/' % web_port, 30)
    base = 'http://127.0.0.1:%d' % web_port
    signed = run.start([args.web, '--home', signed_home])
    read_until(signed, 'listening on http://127.0.0.1:%d/' % signed_port, 30)
    signed_base = 'http://127.0.0.1:%d' % signed_port

    # Nothing answers without a session: every API route but signing in answers 401 with JSON.
    for method, path in UNAUTHENTICATED:
        request = urllib.request.Request(base + path.replace('{serial}', SERIAL), method=method,
                                         data=None if method == 'GET' else b'{}',
                                         headers={'Content-Type': 'application/json'})
        try:
            urllib.request.urlopen(request)
            raise AssertionError('%s %s answered without a session' % (method, path))
        except urllib.error.HTTPError as e:
            assert e.code == 401, (method, path, e.code)
            json.loads(e.read())

    downloads = tempfile.mkdtemp(prefix='qwdl-')
    d = browser(downloads)
    try:
        for page in ['/', '/logger.html?serial=' + SERIAL, '/audit.html', '/account.html']:
            d.get(base + page)
            wait_for(lambda: d.current_url.endswith('/signin.html'), 10, 'sign-in page for ' + page)

        d.find_element(By.ID, 'name').send_keys('admin')
        d.find_element(By.ID, 'password').send_keys(PASSWORD)
        d.find_element(By.ID, 'submit').click()
        wait_for(lambda: d.current_url == base + '/', 10, 'the home page after sign-in')

        def channel_one():
            span = d.find_element(By.CSS_SELECTOR, 'tr[data-serial="%s"] span[data-channel="1"]'
                                  % SERIAL)
            return span.text, span.get_attribute('class')

        text, cls = wait_for(lambda: channel_one() if 'state-ok' in channel_one()[1] else None,
                             90, 'a live value of the simulated logger within its limits')
        assert float(text.split()[0]) < 40.0, text
        wait_for(lambda: 'state-high' in channel_one()[1], 90, 'the value turning red')
        colour = d.find_element(By.CSS_SELECTOR, 'tr[data-serial="%s"] span[data-channel="1"]'
                                % SERIAL).value_of_css_property('color')
        assert colour in ('rgba(198, 40, 40, 1)', 'rgb(198, 40, 40)'), colour

        # Markup in a name is text: no image, no alert.
        xss_row = d.find_element(By.CSS_SELECTOR, 'tr[data-serial="%s"]' % XSS_SERIAL)
        assert xss_row.find_element(By.TAG_NAME, 'a').text == XSS_NAME
        assert not d.find_elements(By.CSS_SELECTOR, '#loggers img')
        try:
            d.switch_to.alert
            raise AssertionError('a script ran')
        except NoAlertPresentException:
            pass

        # The logger page draws the chart.
        d.get(base + '/logger.html?serial=' + SERIAL)
        wait_for(lambda: d.find_elements(By.CSS_SELECTOR, '#chart canvas'), 20, 'the chart')
        wait_for(lambda: d.find_element(By.ID, 'stats').find_elements(By.TAG_NAME, 'tr'), 20,
                 'the statistics')
        # The legend names each channel; hovering the chart shows the values there. Nothing on
        # the page needs the Content-Security-Policy loosened.
        wait_for(lambda: 'CH1 (C)' in d.find_element(By.ID, 'legend').text, 10, 'the legend')
        from selenium.webdriver.common.action_chains import ActionChains
        chart = d.find_element(By.ID, 'chart')
        ActionChains(d).move_to_element_with_offset(chart, chart.size['width'] // 4, 0).perform()
        shot(d, 'logger-en')
        refused = [e['message'] for e in d.get_log('browser')
                   if 'Content Security Policy' in e['message']]
        assert not refused, refused

        # The CSV downloads.
        d.find_element(By.ID, 'csv').click()
        csv_path = wait_for(lambda: [os.path.join(downloads, f) for f in os.listdir(downloads)
                                     if f.endswith('.csv')], 20, 'the CSV download')[0]
        with open(csv_path, encoding='utf-8', newline='') as f:
            csv = f.read()
        assert csv.startswith('time,CH1 (C),CH2 (%RH)\r\n'), csv[:80]
        assert csv.count('\r\n') >= 2, csv

        # A report of the range: the server renders it, the reports page downloads it. A report
        # of a period without readings fails, and the page says why.
        d.find_element(By.ID, 'report').click()
        run.sql("insert into `to_pdf_task` (`pdf_sn`,`pdf_s_time`,`pdf_e_time`,`pdf_progress`,"
                "`pdf_state`,`pdf_time`) values ('%s',1,2,0,0,3)" % SERIAL)
        wait_for(lambda: run.sql("select group_concat(`pdf_state` order by `pdf_id`) from "
                                 "`to_pdf_task` where `pdf_sn`='%s'" % SERIAL) == '1,2', 60,
                 'the server to render one report and fail the other')
        d.get(base + '/reports.html')
        link = wait_for(lambda: d.find_elements(By.CSS_SELECTOR, '#reports a[download]'), 20,
                        'the download link')[0]
        failed = d.find_element(By.CSS_SELECTOR, '#reports td.error').text
        assert 'the period holds no reading' in failed, failed
        shot(d, 'reports-en')
        link.click()
        pdf_path = wait_for(lambda: [os.path.join(downloads, f) for f in os.listdir(downloads)
                                     if f.endswith('.pdf')], 20, 'the PDF download')[0]
        first_page = subprocess.run(['pdftotext', '-l', '1', pdf_path, '-'], capture_output=True,
                                    text=True, check=True).stdout
        assert SERIAL in first_page, first_page[:300]
        d.get(base + '/logger.html?serial=' + SERIAL)
        wait_for(lambda: d.find_elements(By.CSS_SELECTOR, '#chart canvas'), 20, 'the chart')

        # Edit the high limit; the server writes it into the simulated logger.
        high = d.find_element(By.NAME, 'ch0.high')
        high.clear()
        high.send_keys('47.5')
        d.find_element(By.ID, 'save').click()
        wait_for(lambda: not d.find_element(By.ID, 'pending').get_attribute('hidden'), 10,
                 'the waiting notice')
        read_until(sim, '%s 0xB3 -> 0xB4 status 1' % SERIAL, 90)
        wait_for(lambda: run.sql("select `log_check` from `to_logger_info` where `log_sn`='%s'"
                                 % SERIAL) == '0', 60, 'the server to clear log_check')
        wait_for(lambda: d.find_element(By.ID, 'pending').get_attribute('hidden'), 20,
                 'the waiting notice to go')
        stored = run.sql("select `log_onehigh` from `to_logger_info` where `log_sn`='%s'" % SERIAL)
        assert stored == '475', stored
        audit = run.sql("select count(*) from `to_web_audit` where `wa_action`='logger-edit'")
        assert audit == '1', audit

        alarm_is_acknowledged(run, d, base)
        users_and_tokens(run, d, base)
        areas_and_recipients(run, d, base)
        server_page(d, base)
        signed_change(run, d, signed_base, chinese=False)
        language_follows_the_user(d, base)
        signed_change(run, d, signed_base, chinese=True)

        # The server stops; the console stays and says it does not know.
        server.send_signal(signal.SIGTERM)
        server.wait(60)
        d.get(base + '/server.html')
        wait_for(lambda: figure(d, 'running') in ('unknown', '未知'), 20,
                 'the stopped server shown as unknown')
        assert figure(d, 'database') in ('unknown', '未知'), figure(d, 'database')
        shot(d, 'server-unknown')
    finally:
        d.quit()
        shutil.rmtree(downloads, ignore_errors=True)
    print('browser test passed')
    return 0


if __name__ == '__main__':
    sys.exit(main())
