#!/usr/bin/python3
"""sqlmap against the console's API, on loopback, with a signed-in admin's session.

Starts the real quenwick-web against a fresh database of the private MariaDB, signs in, and runs
sqlmap on every route that takes a value from outside: path segments, query parameters and the
fields of JSON bodies, with the session cookie, the CSRF token and the origin a page sends. Each
run is bounded (MySQL payloads, boolean, error and UNION techniques, level and risk 1), so the
whole scan ends by itself in a few minutes. It passes when sqlmap tested every target and found
no injection point.

Arguments: --web (program file), --schema (the front end's tables). Reads
QUENWICK_TEST_DB_HOST/PORT/USER; exits 77 (skipped) without them or without sqlmap.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import urllib.error
import urllib.request

from browser_test import Run, free_port, read_until

SKIP = 77
PASSWORD = 'sqlmap test password'
SERIAL = 'SN00000001'
# Upper bound of one sqlmap run; a run that needs longer has lost its limits.
RUN_SECONDS = 180

# The tables the server makes at its start; the console reads and writes them.
SERVER_TABLES = """
create table `to_alarm_email` (`alarm_id` int NOT NULL AUTO_INCREMENT,
  `alarm_time` int NOT NULL,`alarm_email_send_time` int NOT NULL,
  `alarm_email_result` int NOT NULL,`alarm_email_status` varchar(100) NULL,
  `alarm_log_sn` varchar(20) NULL,`alarm_log_name` varchar(30) NULL,
  `alarm_log_area` varchar(10) NULL,`alarm_description` varchar(255) NULL,
  `alarm_receiver_email` text NULL,`alarm_receiver_name` text,
  `alarm_email_content` text NULL,`alarm_comment` text NULL,
  `alarm_comment_sign` varchar(50) NULL,PRIMARY KEY(`alarm_id`),
  KEY `emailalarmtime` (`alarm_time`)) ENGINE=InnoDB DEFAULT CHARSET=utf8;
create table `to_pdf_task` (`pdf_id` int NOT NULL AUTO_INCREMENT,
  `pdf_sn` varchar(10) NOT NULL,`pdf_s_time` int NOT NULL,`pdf_e_time` int NOT NULL,
  `pdf_progress` int NOT NULL,`pdf_state` int NOT NULL,`pdf_time` int NOT NULL,
  PRIMARY KEY(`pdf_id`)) ENGINE=InnoDB DEFAULT CHARSET=utf8;
"""

# method, path (a '*' marks a path segment to inject), JSON body or None, and for targets that
# name nothing, the status their plain request answers. Identifiers that name nothing are used
# where a plain request would remove something, so only an injection could.
NOT_FOUND = 404
TARGETS = [
    ('GET', '/api/v1/loggers/%s*' % SERIAL, None),
    ('GET', '/api/v1/loggers/%s*/readings?from=1699990000&to=1700090000&points=100' % SERIAL,
     None),
    ('GET', '/api/v1/loggers/%s*/rows?from=1699990000&to=1700090000&limit=10&afterTime=0'
     '&afterId=0' % SERIAL, None),
    ('GET', '/api/v1/loggers/%s*/readings.csv?from=1699990000&to=1700090000' % SERIAL, None),
    ('GET', '/api/v1/alarms?limit=10&before=1000', None),
    ('GET', '/api/v1/audit?from=0&to=2000000000&user=admin&action=sign-in&before=100000'
     '&limit=10', None),
    ('GET', '/api/v1/audit.csv?from=0&to=2000000000&user=admin&action=sign-in', None),
    ('GET', '/api/v1/reports?limit=5', None),
    ('GET', '/api/v1/reports/1*', None),
    ('GET', '/api/v1/test-emails/2*', None),
    ('POST', '/api/v1/loggers', {'serial': 'SN00000009', 'link': 'network', 'name': 'Truck'}),
    ('PATCH', '/api/v1/loggers/%s*' % SERIAL,
     {'name': 'Cold room', 'apn': 'cmnet', 'serverAddress': '127.0.0.1', 'refresh': 20}),
    ('DELETE', '/api/v1/loggers/NOSUCHONE1*', None, NOT_FOUND),
    ('POST', '/api/v1/areas', {'name': 'Hall', 'loggers': [SERIAL]}),
    ('PATCH', '/api/v1/areas/1*', {'name': 'Hall 1', 'loggers': [SERIAL]}),
    ('DELETE', '/api/v1/areas/999*', None, NOT_FOUND),
    ('POST', '/api/v1/recipients',
     {'name': 'Ana', 'mobile': '13800000001', 'email': 'ana@example.com', 'areas': [1]}),
    ('PATCH', '/api/v1/recipients/1*',
     {'name': 'Ana', 'mobile': '13800000001', 'email': 'ana@example.com', 'areas': [1]}),
    ('DELETE', '/api/v1/recipients/999*', None, NOT_FOUND),
    ('POST', '/api/v1/alarms/1*/acknowledge', {'comment': 'Door closed'}),
    ('POST', '/api/v1/reports', {'serial': SERIAL, 'from': 1699990000, 'to': 1700000000}),
    ('POST', '/api/v1/users', {'name': 'clerk', 'role': 'viewer', 'password': 'clerk password'}),
    ('PATCH', '/api/v1/users/viewer1*', {'role': 'viewer', 'disabled': False}),
    ('POST', '/api/v1/tokens', {'user': 'viewer1', 'label': 'script'}),
    ('DELETE', '/api/v1/tokens/999*', None, NOT_FOUND),
    ('PUT', '/api/v1/language', {'language': 'en'}),
]


def request(base, method, path, body=None, headers=None):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(base + path, data=data, method=method, headers=headers or {})
    if data is not None:
        req.add_header('Content-Type', 'application/json')
    try:
        with urllib.request.urlopen(req) as res:
            return res.status, res.headers, res.read()
    except urllib.error.HTTPError as e:
        return e.code, e.headers, e.read()


def sign_in(base):
    status, headers, body = request(base, 'POST', '/api/v1/session',
                                    {'name': 'admin', 'password': PASSWORD}, {'Origin': base})
    assert status == 200, (status, body)
    cookie = headers['Set-Cookie'].split(';')[0]
    return cookie, json.loads(body)['csrf']


def sqlmap(base, method, path, body, extra, out_dir, home):
    command = ['sqlmap', '-u', base + path, '--batch', '--dbms=MySQL', '--level=1', '--risk=1',
               '--technique=BEU', '--threads=4', '--timeout=10', '--retries=0', '--skip-waf',
               '--flush-session', '--disable-coloring', '--output-dir=' + out_dir] + extra
    if method != 'GET':
        command.append('--method=' + method)
    if body is not None:
        command.append('--data=' + json.dumps(body))
    # sqlmap keeps its history and settings under HOME; keep them out of the user's.
    env = dict(os.environ, HOME=home)
    done = subprocess.run(command, capture_output=True, text=True, timeout=RUN_SECONDS, env=env,
                          stdin=subprocess.DEVNULL)
    return done.stdout + done.stderr


def verdict(output, allowed_codes=()):
    """None when sqlmap tested the target and found nothing; otherwise why not. A parameter that
    looks injectable at first is checked again by sqlmap itself; only its final word counts."""
    lowered = output.lower()
    for found in ('identified the following injection point', 'is vulnerable'):
        if found in lowered:
            return 'sqlmap found an injection (%s)' % found
    if 'all tested parameters do not appear to be injectable' not in lowered:
        return 'sqlmap did not finish testing'
    # A request that lost the session or its CSRF token tested nothing of the route itself.
    if 'http error codes detected' in lowered:
        for code in ('401', '403'):
            if code not in allowed_codes and ('\n%s (' % code) in output:
                return 'the scan was answered %s' % code
    return None


def main():
    parser = argparse.ArgumentParser()
    for name in ('--web', '--schema'):
        parser.add_argument(name, required=True)
    parser.add_argument('--only', help='scan only the targets whose path contains this text')
    args = parser.parse_args()
    if not os.environ.get('QUENWICK_TEST_DB_HOST'):
        print('QUENWICK_TEST_DB_* not set; run scripts/db start and source var/db.env')
        return SKIP
    if not shutil.which('sqlmap'):
        print('sqlmap is not installed')
        return SKIP
    if not shutil.which('mariadb'):
        print('mariadb-client is not installed')
        return SKIP
    run = Run(args)
    try:
        return scan(run, args)
    finally:
        run.stop()


def scan(run, args):
    run.sql('create database `%s` character set utf8mb4' % run.db_name, database=False)
    with open(args.schema, encoding='utf-8') as f:
        run.sql(f.read())
    run.sql(SERVER_TABLES)
    run.sql("insert into `to_logger_info` (`log_sn`,`log_comm_type`,`log_name`,`log_type`,"
            "`log_refresh`) values ('%s',1,'Cold room',1,10)" % SERIAL)
    run.sql("insert into `to_info` (`info_sn`,`info_time`,`info_chone`,`info_chtwo`) values "
            "('%s',1700000000,21.5,55),('%s',1700000060,21.7,54)" % (SERIAL, SERIAL))
    run.sql("insert into `to_area` (`area_name`,`area_group`) select 'Setup',`log_id` from "
            "`to_logger_info`")
    run.sql("insert into `to_admin` (`a_name`,`a_moble`,`a_email`,`a_group`) values "
            "('Bo','13800000002','bo@example.com','1')")
    run.sql("insert into `to_alarm_email` (`alarm_time`,`alarm_email_send_time`,"
            "`alarm_email_result`,`alarm_log_sn`,`alarm_log_area`,`alarm_description`) values "
            "(1700000000,0,1,'%s','Setup','CH1 over high limit')" % SERIAL)
    run.sql("insert into `to_alarm_email` (`alarm_time`,`alarm_email_send_time`,"
            "`alarm_email_result`,`alarm_log_sn`,`alarm_log_area`,`alarm_description`,"
            "`alarm_receiver_email`,`alarm_receiver_name`) values (1700000000,0,0,'','Setup',"
            "'Quenwick EMail Test','bo@example.com\\r\\n','Bo\\r\\n')")
    run.sql("insert into `to_pdf_task` (`pdf_sn`,`pdf_s_time`,`pdf_e_time`,`pdf_progress`,"
            "`pdf_state`,`pdf_time`) values ('%s',1699990000,1700000000,0,0,1700000000)" % SERIAL)
    web_port = free_port()
    with open(os.path.join(run.home, 'Quenwick.ini'), 'w') as ini:
        ini.write('[DATABASE]\nHOST=%s\nPORT=%s\nUSER=%s\nPASSWORD=\nDBNAME=%s\nSERVICE=\n'
                  '[SYSTEM]\nPDFPATH=reports\n[WEB]\nLISTEN=127.0.0.1:%d\n'
                  % (run.db['host'], run.db['port'], run.db['user'], run.db_name, web_port))
    for name, role in (('admin', 'admin'), ('viewer1', 'viewer')):
        added = subprocess.run([args.web, '--home', run.home, '--add-user', name, '--role', role],
                               input=PASSWORD + '\n', capture_output=True, text=True)
        assert added.returncode == 0, added.stderr
    web = run.start([args.web, '--home', run.home])
    read_until(web, 'listening on http://127.0.0.1:%d/' % web_port, 30)
    base = 'http://127.0.0.1:%d' % web_port

    cookie, csrf = sign_in(base)
    page = {'Cookie': cookie, 'X-CSRF-Token': csrf, 'Origin': base}
    extra = ['--cookie=' + cookie,
             '--headers=X-CSRF-Token: %s\nOrigin: %s' % (csrf, base)]
    home = tempfile.mkdtemp(prefix='qwsqlmap-')
    out_dir = os.path.join(home, 'output')
    failures = []
    try:
        for target in TARGETS:
            method, path, body = target[:3]
            if args.only and args.only not in path:
                continue
            expected = target[3] if len(target) > 3 else None
            # The plain request must reach the route with the session: a refusal there would
            # make the scan meaningless.
            status, _, answer = request(base, method, path.replace('*', ''), body, page)
            if status in (401, 403) or status >= 500:
                failures.append('%s %s: the plain request answered %d %s'
                                % (method, path, status, answer[:200]))
                continue
            if expected is not None and status != expected:
                failures.append('%s %s: the plain request answered %d, not %d'
                                % (method, path, status, expected))
                continue
            ignore = ['--ignore-code=%d' % expected] if expected else []
            output = sqlmap(base, method, path, body, extra + ignore, out_dir, home)
            why = verdict(output)
            print('%s %s: %s' % (method, path, why or 'nothing found'), flush=True)
            if why:
                failures.append('%s %s: %s\n%s' % (method, path, why, output[-6000:]))
        # The session was there all along.
        status, _, _ = request(base, 'GET', '/api/v1/session', None, page)
        if status != 200:
            failures.append('the session ended during the scan: %d' % status)
        # Signing in takes its values from anyone: scanned without a session. Failed sign-ins
        # answer 401 and then wait (429), which is what the route does.
        output = sqlmap(base, 'POST', '/api/v1/session', {'name': 'admin', 'password': 'x'},
                        ['--headers=Origin: %s' % base, '--ignore-code=401,429'], out_dir, home)
        why = verdict(output, allowed_codes=('401',))
        print('POST /api/v1/session: %s' % (why or 'nothing found'), flush=True)
        if why:
            failures.append('POST /api/v1/session: %s\n%s' % (why, output[-3000:]))
    finally:
        shutil.rmtree(home, ignore_errors=True)
    if failures:
        print('\n\n'.join(failures))
        return 1
    print('sqlmap found nothing in %d routes' % (len(TARGETS) + 1))
    return 0


if __name__ == '__main__':
    sys.exit(main())
