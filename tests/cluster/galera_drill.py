#!/usr/bin/python3
"""Several servers on one Galera cluster, drilled on loopback.

A private 3-node MariaDB Galera cluster, HAProxy (layer 4) on one logger port in front of two
quenwickd, loggersim with network loggers that reconnect with a back-off, and an SMTP server on
loopback. The drill checks, in this order:

  uploads      every logger's record memory is stored once, none lost, none doubled
  alarm-mail   each queued alarm e-mail arrives once, though both servers run the mail thread
  reports      each report task is rendered once (one PDF, in one server's folder)
  name         each server shows its [SYSTEM] NAME in its log
  move         SIGKILL one server: its loggers reconnect through HAProxy to the other, and the
               uploads that were under way are finished there, without loss or double
  takeover     mail and report tasks queued when it died are finished by the survivor (after
               the claim lease)
  restart      restarting one server leaves the other's loggers online (log_info_time kept)
  settings     a settings change reaches each logger once, from the server that holds it
  node-kill    SIGKILL one Galera node: both servers keep storing through the other two
  rejoin       the node comes back and catches up
  non-primary  the node the servers use is cut off from the others (it answers 1047): both
               servers go on through the other nodes; it comes back

The CI size is small; the full size is
  /usr/bin/python3 tests/cluster/galera_drill.py --server build/server/app/quenwickd \\
      --sim build/tools/loggersim/loggersim --schema schema/frontend.sql \\
      --sink tests/mail/smtp_sink.py --loggers 200 --alarms 50 --reports 20 --deadline 900

--waiting NAME[,NAME] names checks that wait for a server feature still being built: their
failure is reported as WAITING and does not fail the run. Exits 77 (skipped) when a package is
missing, and ends by itself (--deadline) whatever happens, removing everything it made.
"""
import argparse
import collections
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

# No __pycache__ in the source tree from a test run.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import galera_cluster as gc  # noqa: E402

SKIP = 77
DB_NAME = 'qwdrill'
# The simulator's high limit on channel 1 is 40.0; 45.5 is past it from the first reading.
ALARM_VALUES = '455,600,250,550'
RECORDS = 30          # record memory of each logger at start (one minute apart)
MOVER_RECORDS = 10000  # about 160 packages: the kill finds an upload under way


class Deadline(Exception):
    pass


def on_deadline(*_):
    raise Deadline('the drill ran past its deadline')


class Child:
    """A child process in its own process group whose output lines are collected with the
    time they arrived."""

    def __init__(self, name, command, log_folder, **kw):
        self.name = name
        self.lines = []
        self.lock = threading.Lock()
        self.log = open(os.path.join(log_folder, name + '.log'), 'w')
        self.process = subprocess.Popen(command, stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT, text=True, errors='replace',
                                        start_new_session=True, **kw)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.process.stdout:
            line = line.rstrip('\n')
            with self.lock:
                self.lines.append((time.time(), line))
            self.log.write(line + '\n')
            self.log.flush()

    def snapshot(self, since=0.0):
        with self.lock:
            return [line for t, line in self.lines if t >= since]

    def wait_line(self, text, limit, since=0.0):
        def seen():
            if any(text in line for line in self.snapshot(since)):
                return True
            if self.process.poll() is not None:
                raise AssertionError('%s ended (%s) before %r' % (self.name,
                                                                  self.process.returncode, text))
            return False
        gc.wait_for(seen, limit, '%r from %s' % (text, self.name))

    def running(self):
        return self.process.poll() is None

    def kill(self):
        gc.kill_group(self.process, signal.SIGKILL)
        self.process.wait(10)

    def stop(self, grace=20):
        gc.stop_group(self.process, grace)


def connected_loggers(lines):
    """The loggers a server's log says are connected now: its last connect or end per logger."""
    held = {}
    for line in lines:
        at = line.find('Device: "')
        if at < 0:
            continue
        rest = line[at + 9:]
        sn, _, what = rest.partition('"')
        if what.startswith(' connected!'):
            held[sn] = True
        elif what.startswith((' disconnect', ' lost', ' dead')):
            held[sn] = False
    return {sn for sn, on in held.items() if on}


class Drill:
    def __init__(self, args):
        self.args = args
        self.folder = tempfile.mkdtemp(prefix='qwdrill-')
        os.chmod(self.folder, 0o755)
        self.results = []
        self.children = []
        self.servers = {}
        self.sims = []
        self.cluster = None
        self.balancer = None
        self.waiting = set(filter(None, args.waiting.split(',')))
        self.two_servers = True
        self.db_route = None
        self.extra_mail = 0

    # ---- bookkeeping ----
    def say(self, text):
        print('[%6.1f] %s' % (time.monotonic() - self.started, text), flush=True)

    def check(self, name, ok, detail=''):
        state = 'PASS' if ok else ('WAITING' if name in self.waiting else 'FAIL')
        if ok and name in self.waiting:
            detail = (detail + '; ' if detail else '') + 'passes now: drop it from --waiting'
        self.results.append((name, state, detail))
        self.say('%-8s %s %s' % (state, name, detail))

    def wait_check(self, name, check, limit, what):
        """A check that holds once something has happened; false when it did not in time."""
        try:
            gc.wait_for(check, limit, what, step=0.25)
            return True
        except AssertionError as e:
            self.check(name, False, str(e))
            return False

    # ---- the database ----
    def db(self, statement, args=None, sync=True):
        """Runs one statement on the first node that answers as part of the primary component;
        rows as a list of tuples. sync: see every write the cluster committed before."""
        import pymysql
        last = None
        for node in self.cluster.nodes:
            if not node.running():
                continue
            try:
                with node.connect(DB_NAME) as conn, conn.cursor() as cur:
                    if sync:
                        cur.execute('set session wsrep_sync_wait=1')
                    cur.execute(statement, args)
                    return list(cur.fetchall())
            except pymysql.err.MySQLError as e:
                last = e
        raise AssertionError('no node answered %r: %s' % (statement[:60], last))

    def scalar(self, statement, args=None):
        rows = self.db(statement, args)
        return rows[0][0] if rows else None

    # ---- parts ----
    def start_sink(self):
        self.mail_out = os.path.join(self.folder, 'mail.jsonl')
        open(self.mail_out, 'w').close()
        sink = Child('smtp-sink', ['/usr/bin/python3', self.args.sink, '--out', self.mail_out,
                                   '--delay-ms', str(self.args.mail_delay_ms)],
                     self.folder, stdin=subprocess.PIPE)
        self.children.append(sink)
        gc.wait_for(lambda: sink.snapshot(), 30, 'the SMTP sink')
        self.smtp_port = int(sink.snapshot()[0])

    def mails(self):
        with open(self.mail_out, encoding='utf-8') as f:
            return [json.loads(line) for line in f if line.strip()]

    def prepare_database(self):
        with self.cluster.nodes[0].connect() as conn, conn.cursor() as cur:
            cur.execute('create database `%s` character set utf8mb4' % DB_NAME)
            cur.execute('use `%s`' % DB_NAME)
            with open(self.args.schema, encoding='utf-8') as f:
                for statement in f.read().split(';\n'):
                    if statement.strip() and not all(
                            line.startswith('--') or not line.strip()
                            for line in statement.splitlines()):
                        cur.execute(statement)
        self.db("insert into `to_config` (`co_name`,`co_value`) values ('soft_web_com',%s),"
                "('soft_com',%s),('soft_recorde','3600')",
                (str(self.logger_port), os.path.join(self.folder, 'no-bus')))

    def register(self, serials, alarm_area):
        values = ','.join("('%s',1,0,1,2,'%s')" % (sn, sn) for sn in serials)
        self.db('insert into `to_logger_info` (`log_sn`,`log_comm_type`,`log_check`,'
                '`log_state`,`log_refresh`,`log_name`) values ' + values)
        if alarm_area:
            ids = [str(r[0]) for r in self.db(
                'select `log_id` from `to_logger_info` where `log_sn` in (%s)' %
                ','.join("'%s'" % sn for sn in serials))]
            self.db("insert into `to_area` (`area_name`,`area_group`) values (%s,%s)",
                    (alarm_area, ','.join(ids)))
            area_id = self.scalar('select max(`area_id`) from `to_area`')
            self.db("insert into `to_admin` (`a_name`,`a_moble`,`a_email`,`a_group`) values "
                    "('Duty','1','duty@example.org',%s)", (str(area_id),))

    def write_ini(self, name, home, listen_port, database_host, database_port):
        os.makedirs(os.path.join(home, 'reports'), exist_ok=True)
        with open(os.path.join(home, 'Quenwick.ini'), 'w') as ini:
            ini.write('\n'.join([
                '[DATABASE]', 'HOST=%s' % database_host, 'PORT=%d' % database_port, 'USER=root',
                'PASSWORD=', 'DBNAME=%s' % DB_NAME, 'SERVICE=',
                '[SYSTEM]', 'NAME=%s' % name, 'CLAIMLEASE=%d' % self.args.lease, 'TIMESYNC=1',
                'PDFPATH=reports',
                '[NETWORK]', 'LISTEN=127.0.0.1:%d' % listen_port,
                '[SERIAL]', 'ENABLED=0',
                '[SMTP]', 'SERVER=127.0.0.1', 'PORT=%d' % self.smtp_port, '']))

    def start_server(self, name):
        server = self.servers[name]
        child = Child(name + '-%d' % server['starts'], [self.args.server, '--home',
                                                        server['home']], self.folder)
        server['starts'] += 1
        server['child'] = child
        self.children.append(child)
        child.wait_line('Start working thread...', 120)
        return child

    def listening(self, port):
        with socket.socket() as s:
            s.settimeout(1)
            return s.connect_ex(('127.0.0.1', port)) == 0

    def setup_servers(self):
        """Two servers behind the balancer. A server that does not read [NETWORK] LISTEN yet
        listens on the balancer's port: then one server is drilled, alone behind it."""
        self.logger_port, port_a, port_b, db_port = gc.free_ports(4)
        self.prepare_database()
        self.register_all()
        for name, port in (('drill-a', port_a), ('drill-b', port_b)):
            home = os.path.join(self.folder, name)
            os.makedirs(home)
            self.servers[name] = dict(home=home, port=port, starts=0, child=None)

        # The servers list the nodes; one that cannot read a list (it takes the text for one
        # host name and ends) gets the cluster through the balancer instead.
        nodes = ','.join(self.cluster.addresses)
        self.db_route = 'balancer' if self.args.db_route == 'balancer' else 'list'
        if self.db_route == 'list':
            self.write_ini('drill-a', self.servers['drill-a']['home'], port_a, nodes,
                           self.cluster.nodes[0].port)
        else:
            # Started before the balancer, to learn where it listens: to the first node.
            self.write_ini('drill-a', self.servers['drill-a']['home'], port_a, '127.0.0.1',
                           self.cluster.nodes[0].port)
        try:
            self.start_server('drill-a')
        except AssertionError as e:
            if self.args.db_route == 'list':
                raise
            self.say('drill-a did not start with HOST=%s (%s); the database goes through the '
                     'balancer' % (nodes, str(e).splitlines()[0]))
            self.servers['drill-a']['child'].stop()
            self.db_route = 'balancer'
            self.write_ini('drill-a', self.servers['drill-a']['home'], port_a, '127.0.0.1',
                           self.cluster.nodes[0].port)
            self.start_server('drill-a')
        if not self.listening(port_a):
            self.say('drill-a does not listen on its [NETWORK] LISTEN port: one server only')
            self.two_servers = False
            self.servers['drill-a']['child'].stop()
            self.db("update `to_config` set `co_value`=%s where `co_name`='soft_web_com'",
                    (str(port_a),))

        frontends = {'loggers': (self.logger_port, [('drill-a', port_a), ('drill-b', port_b)],
                                 ['balance leastconn'])}
        if self.db_route == 'balancer':
            # "first": every server writes through one node, the next only when it is down. A
            # TCP check does not see a node outside the primary component; a killed one it sees.
            frontends['database'] = (db_port, [(n.name, n.port) for n in self.cluster.nodes],
                                     ['balance first'])
        self.balancer = gc.Balancer(self.folder, frontends)
        self.balancer.start()
        names = ['drill-a', 'drill-b'] if self.two_servers else ['drill-a']
        for name in names:
            server = self.servers[name]
            if self.db_route == 'balancer':
                self.write_ini(name, server['home'], server['port'], '127.0.0.1', db_port)
                if server['child'] is not None:
                    server['child'].stop()  # it started on the first node directly
            else:
                self.write_ini(name, server['home'], server['port'], nodes,
                               self.cluster.nodes[0].port)
            if server['child'] is None or not server['child'].running():
                self.start_server(name)
        self.balancer.wait_up('loggers', names)
        self.say('servers: %s behind 127.0.0.1:%d, database by %s' % (
            ', '.join(names), self.logger_port, self.db_route))

    def start_sim(self, name, serials, records, values=None):
        command = [self.args.sim, 'tcp', '--connect', '127.0.0.1:%d' % self.logger_port,
                   '--reconnect-ms', str(self.args.reconnect_ms), '--reconnect-max-ms',
                   str(self.args.reconnect_max_ms), '--records', str(records), '--format', '2',
                   '--type', '1']
        if values:
            command += ['--values', values]
        for sn in serials:
            command += ['--sn', sn]
        launched = int(time.time())
        child = Child(name, command, self.folder)
        self.children.append(child)
        self.sims.append(child)
        child.wait_line('loggersim: tcp to', 30)
        return launched

    def held_by(self):
        """Which loggers each running server's log says it holds."""
        return {name: connected_loggers(s['child'].snapshot())
                for name, s in self.servers.items()
                if s['child'] is not None and s['child'].running()}

    def uploads_complete(self, groups):
        """Each logger of each (serials, records, launched) group has every reading older than
        its launch stored; rows of its current readings come later and are not counted.
        Returns (missing, doubled)."""
        missing, doubled = {}, {}
        for serials, records, launched in groups:
            rows = self.db('select `info_sn`,count(*),count(distinct `info_time`) from `to_info` '
                           'where `info_time`<%s and `info_sn` in (' +
                           ','.join(['%s'] * len(serials)) + ') group by `info_sn`',
                           [launched] + list(serials))
            found = {sn: (n, distinct) for sn, n, distinct in rows}
            for sn in serials:
                n, distinct = found.get(sn, (0, 0))
                # The newest record shares its second with the launch; the others are older.
                if distinct < records - 1:
                    missing[sn] = records - 1 - distinct
                if n != distinct:
                    doubled[sn] = n - distinct
        return missing, doubled

    def wait_uploads(self, name, groups, limit, what='uploads'):
        state = {}

        def done():
            state['missing'], state['doubled'] = self.uploads_complete(groups)
            return not state['missing']
        try:
            gc.wait_for(done, limit, 'uploads', step=0.5)
        except AssertionError:
            pass
        missing, doubled = state.get('missing', {'?': 1}), state.get('doubled', {})
        self.check(name, not missing and not doubled,
                   'missing %s, doubled %s' % (dict(list(missing.items())[:5]),
                                                dict(list(doubled.items())[:5]))
                   if missing or doubled else
                   '%s: %d loggers complete' % (what, sum(len(g[0]) for g in groups)))

    def alarm_rows(self):
        return self.db('select `alarm_id`,`alarm_email_result`,`alarm_description`,'
                       '`alarm_email_content` from `to_alarm_email`')

    def mail_counts(self):
        """The alarm rows, and as multisets of (subject, body): the messages the rows say were
        sent, and the messages the SMTP server received."""
        def text(value):
            return (value or '').replace('\r\n', '\n').strip()
        rows = self.alarm_rows()
        sent = collections.Counter((text(r[2]), text(r[3])) for r in rows if r[1] == 1)
        received = collections.Counter(
            (text(m['parsed']['subject']),
             text(m['parsed']['parts'][0]['body'] if m['parsed']['parts'] else ''))
            for m in self.mails())
        return rows, sent, received

    def wait_mail(self, name, limit, tolerated_doubles=0):
        """Every queued alarm row is sent, and the sink holds each message once."""
        state = {}

        def all_sent():
            rows = self.alarm_rows()
            state['rows'] = rows
            return rows and all(r[1] != 0 for r in rows)
        sent_all = True
        try:
            gc.wait_for(all_sent, limit, 'the alarm e-mail', step=0.5)
        except AssertionError:
            sent_all = False
        rows, sent, received = self.mail_counts()
        failed = [r[0] for r in rows if r[1] == 2]
        # A row marked sent whose message never arrived is lost mail.
        lost = sent - received
        # Messages beyond the rows sent; a check counts only those since the one before.
        extra = sum(received.values()) - sum(sent.values())
        doubles = extra - self.extra_mail
        self.extra_mail = max(extra, self.extra_mail)
        ok = (sent_all and not failed and not lost and 0 <= doubles <= tolerated_doubles and
              len(rows) > 0)
        self.check(name, ok, '%d rows, %d sent, %d received (%d more than sent since the last '
                   'check), %d failed, %d unsent, %d sent but not received%s' % (
                       len(rows), sum(sent.values()), sum(received.values()), doubles,
                       len(failed), sum(1 for r in rows if r[1] == 0), sum(lost.values()),
                       ' (%r)' % list(lost)[:1] if lost else ''))

    def add_reports(self, count, serials):
        """count report tasks over the last day, in one statement; their ids."""
        now = int(time.time())
        before = self.scalar('select coalesce(max(`pdf_id`),0) from `to_pdf_task`')
        values = ','.join(['(%s,%s,%s,0,0,%s)'] * count)
        params = []
        for i in range(count):
            params += [serials[i % len(serials)], now - 86400, now + 3600, now]
        self.db('insert into `to_pdf_task` (`pdf_sn`,`pdf_s_time`,`pdf_e_time`,`pdf_progress`,'
                '`pdf_state`,`pdf_time`) values ' + values, params)
        # Ids interleave across the nodes (3, 6, 9...): take them as they are.
        return [r[0] for r in self.db('select `pdf_id` from `to_pdf_task` where `pdf_id`>%s',
                                      (before,))]

    def pdf_places(self, ids):
        places = {i: [] for i in ids}
        for name, server in self.servers.items():
            folder = os.path.join(server['home'], 'reports')
            for i in ids:
                if os.path.exists(os.path.join(folder, '%d.pdf' % i)):
                    places[i].append(name)
        return places

    def wait_reports(self, name, ids, limit, tolerated_doubles=0):
        marks = ','.join(str(i) for i in ids)

        def finished():
            rows = self.db('select `pdf_state` from `to_pdf_task` where `pdf_id` in (%s)' % marks)
            return len(rows) == len(ids) and all(r[0] != 0 for r in rows)
        done = True
        try:
            gc.wait_for(finished, limit, 'the report tasks', step=0.5)
        except AssertionError:
            done = False
        states = collections.Counter(r[0] for r in self.db(
            'select `pdf_state` from `to_pdf_task` where `pdf_id` in (%s)' % marks))
        places = self.pdf_places(ids)
        none = [i for i, p in places.items() if not p]
        twice = [i for i, p in places.items() if len(p) > 1]
        ok = done and states.get(1, 0) == len(ids) and not none and len(twice) <= tolerated_doubles
        self.check(name, ok, 'states %s, without a PDF %s, rendered twice %s' % (
            dict(states), none[:5], twice[:5]))

    # ---- the drill ----
    def run(self):
        a = self.args
        movers = max(2, a.loggers // 10)
        late = max(2, a.loggers // 20)
        normal = a.loggers - a.alarms - movers - late
        if normal < 1:
            raise SystemExit('--loggers too small for --alarms')
        serial = lambda prefix, n: ['DR%s%07d' % (prefix, i + 1) for i in range(n)]  # noqa: E731
        normal_sn, alarm_sn = serial('N', normal), serial('A', a.alarms)
        mover_sn, late_sn = serial('M', movers), serial('L', late)

        self.cluster = gc.Cluster(a.nodes, folder=os.path.join(self.folder, 'cluster'),
                                  say=self.say)
        os.makedirs(self.cluster.folder)
        self.cluster.start()
        self.say('node resident MB: %s' % self.cluster.resident_megabytes())
        self.start_sink()
        self.normal_sn, self.alarm_sn = normal_sn, alarm_sn
        self.mover_sn, self.late_sn = mover_sn, late_sn
        self.setup_servers()
        self.launched = {'normal': self.start_sim('sim-normal', normal_sn, RECORDS),
                         'alarm': self.start_sim('sim-alarm', alarm_sn, RECORDS, ALARM_VALUES)}

        # ---- both servers at work ----
        groups = [(normal_sn, RECORDS, self.launched['normal']),
                  (alarm_sn, RECORDS, self.launched['alarm'])]
        self.wait_uploads('uploads', groups, 60 + a.loggers)
        held = self.held_by()
        self.say('held: %s' % {k: len(v) for k, v in held.items()})
        report_ids = self.add_reports(a.reports, normal_sn)
        self.wait_mail('alarm-mail', 60 + 3 * a.alarms)
        self.wait_reports('reports', report_ids, 60 + 3 * a.reports)
        for name, server in self.servers.items():
            if server['child'] is not None:
                shown = any(name in line for line in server['child'].snapshot())
                self.check('name', shown, '%s %s its name in its log'
                           % (name, 'shows' if shown else 'never shows'))

        if self.two_servers:
            self.kill_a_server(mover_sn)
            self.restart_a_server()
        else:
            for name in ('move', 'takeover', 'restart'):
                self.check(name, False, 'needs two servers ([NETWORK] LISTEN)')

        self.settings_once()
        self.kill_a_node(late_sn)
        self.isolate_a_node()

    def register_all(self):
        """The loggers are registered before the servers start, as a site has them."""
        self.register(self.normal_sn + self.mover_sn + self.late_sn, None)
        self.register(self.alarm_sn, 'Cold room')
        self.register_movers_alarm(self.mover_sn)

    def register_movers_alarm(self, mover_sn):
        # The movers are in an alarm area too, so that mail is queued around the kill.
        ids = [str(r[0]) for r in self.db(
            'select `log_id` from `to_logger_info` where `log_sn` in (%s)' %
            ','.join("'%s'" % sn for sn in mover_sn))]
        self.db("insert into `to_area` (`area_name`,`area_group`) values ('Dock',%s)",
                (','.join(ids),))
        area_id = self.scalar('select max(`area_id`) from `to_area`')
        self.db("insert into `to_admin` (`a_name`,`a_moble`,`a_email`,`a_group`) values "
                "('Dock duty','2','dock@example.org',%s)", (str(area_id),))

    def kill_a_server(self, mover_sn):
        a = self.args
        launched = self.start_sim('sim-movers', mover_sn, MOVER_RECORDS, ALARM_VALUES)
        # Kill the server while it uploads: as soon as one has a mover's third package.
        victim = None

        def uploading():
            nonlocal victim
            for name, server in self.servers.items():
                for line in server['child'].snapshot(since=launched - 1):
                    if '"DRM' in line and 'uploading record package ' in line and \
                            int(line.split('package ')[1].split('/')[0]) >= 3:
                        victim = name
                        return True
            return False
        if not self.wait_check('move', uploading, 60, 'an upload of a mover'):
            return
        survivor = [n for n in self.servers if n != victim][0]
        # Report tasks queued at the moment of the kill: the victim may have taken some.
        report_ids = self.add_reports(max(2, a.reports // 2), self.normal_sn)
        held = self.held_by()
        victims_loggers = held.get(victim, set())
        killed_at = time.time()
        self.servers[victim]['child'].kill()
        self.say('SIGKILL %s holding %d loggers' % (victim, len(victims_loggers)))
        survivor_child = self.servers[survivor]['child']

        def moved():
            now = connected_loggers(survivor_child.snapshot())
            return victims_loggers <= now
        limit = 30 + a.reconnect_max_ms / 1000.0 * 2
        if self.wait_check('move', moved, limit, 'the loggers of %s on %s' % (victim, survivor)):
            self.check('move', True, '%d loggers from %s to %s in %.1f s' % (
                len(victims_loggers), victim, survivor, time.time() - killed_at))
        self.wait_uploads('move', [(mover_sn, MOVER_RECORDS, launched)], 120 + 2 * a.loggers,
                          'the uploads under way at the kill')
        # Whatever the victim had claimed waits out the lease and is finished by the survivor;
        # the victim may have sent one message or rendered one report without recording it.
        self.wait_mail('takeover', 60 + a.lease * 2 + 3 * len(mover_sn), tolerated_doubles=1)
        self.wait_reports('takeover', report_ids, 60 + a.lease * 2 + 3 * len(report_ids),
                          tolerated_doubles=1)
        self.victim = victim

    def restart_a_server(self):
        """The victim comes back; the survivor's loggers must stay online meanwhile."""
        survivor = [n for n in self.servers if n != self.victim][0]
        theirs = sorted(connected_loggers(self.servers[survivor]['child'].snapshot()))
        if not theirs:
            self.check('restart', False, 'the survivor holds no logger')
            return
        marks = ','.join("'%s'" % sn for sn in theirs)
        seen_offline = set()
        passes = [0]
        stop = threading.Event()

        def watch():
            while not stop.is_set():
                try:
                    for sn, t in self.db('select `log_sn`,`log_info_time` from `to_logger_info` '
                                         'where `log_sn` in (%s)' % marks, sync=False):
                        if t == 0:
                            seen_offline.add(sn)
                    passes[0] += 1
                except AssertionError:
                    pass
                stop.wait(0.1)
        watcher = threading.Thread(target=watch, daemon=True)
        watcher.start()
        try:
            child = self.start_server(self.victim)
            # A reset, when there is one, is done before the start line, and the survivor
            # writes the live times again only at its next poll (seconds away): one more look
            # after the line sees it.
            child.wait_line('Start working thread...', 5)
            after_line = passes[0]
            gc.wait_for(lambda: passes[0] >= after_line + 2, 30, 'a look at the live times')
        finally:
            stop.set()
            watcher.join()
        self.check('restart', not seen_offline, '%d of %d loggers of %s marked offline' % (
            len(seen_offline), len(theirs), survivor))
        self.balancer.wait_up('loggers', [self.victim])

    def settings_once(self):
        """A settings change from the console reaches each connected logger once, from the one
        server that holds it, also for the loggers that moved."""
        held = self.held_by()
        serials = sorted(set().union(*held.values())) if held else []
        if not serials:
            self.check('settings', False, 'no logger is held')
            return
        since = time.time()
        marks = ','.join("'%s'" % sn for sn in serials)
        self.db('update `to_logger_info` set `log_check`=1,`log_onehigh`=420 where `log_sn` in '
                '(%s)' % marks)
        done = self.wait_check('settings', lambda: self.scalar(
            'select count(*) from `to_logger_info` where `log_check`<>0 and `log_sn` in (%s)' %
            marks) == 0, 60 + len(serials) / 5, 'every settings flag back to 0')
        writes = collections.Counter()
        for server in self.servers.values():
            if server['child'] is None:
                continue
            for line in server['child'].snapshot(since=since):
                at = line.find('Write device: "')
                if at >= 0 and 'record parameters' in line:
                    writes[line[at + 15:].split('"')[0]] += 1
        twice = [sn for sn, n in writes.items() if n > 1]
        never = [sn for sn in serials if writes[sn] == 0]
        if done:
            self.check('settings', not twice and not never,
                       '%d loggers written, twice %s, never %s' % (len(writes), twice[:5],
                                                                    never[:5]))

    def live_times_past(self, check, after, event):
        """Every running server still writes its loggers' live times after the event."""
        for name, held in self.held_by().items():
            if not held:
                continue
            marks = ','.join("'%s'" % sn for sn in held)

            def oldest():
                return self.scalar('select min(`log_info_time`) from `to_logger_info` where '
                                   '`log_sn` in (%s)' % marks) or 0
            try:
                gc.wait_for(lambda: oldest() > after, 30, 'live times past ' + event, step=0.5)
                ok = True
            except AssertionError:
                ok = False
            self.check(check, ok, '%s stores its %d loggers: oldest live time %+d s from %s' % (
                name, len(held), oldest() - after + 5, event))

    def busiest_node(self):
        """The running node that holds the most of the servers' connections."""
        counts = {}
        for node in self.cluster.nodes:
            if not node.running():
                continue
            with node.connect() as conn, conn.cursor() as cur:
                cur.execute('select count(*) from information_schema.processlist where `db`=%s '
                            'and `id`<>connection_id()', (DB_NAME,))
                counts[node] = cur.fetchone()[0]
        return max(counts, key=counts.get)

    def isolate_a_node(self):
        """A node cut off from the others stays up but leaves the primary component: it accepts
        connections and answers every query with 1047. The servers' own node is cut off; they
        must go on through the others."""
        node = self.busiest_node()
        size = len(self.cluster.nodes)
        isolated_at = int(time.time())
        with node.connect() as conn, conn.cursor() as cur:
            cur.execute("set global wsrep_provider_options='gmcast.isolate=1'")
        try:
            gc.wait_for(lambda: node.status().get('wsrep_cluster_status') != 'Primary', 30,
                        '%s out of the primary component' % node.name)
            self.say('%s cut off from the others: %s' % (
                node.name, node.status().get('wsrep_cluster_status')))
            self.live_times_past('non-primary', isolated_at + 5, 'the cut-off of %s' % node.name)
        finally:
            with node.connect() as conn, conn.cursor() as cur:
                cur.execute("set global wsrep_provider_options='gmcast.isolate=0'")
        started = time.monotonic()
        try:
            gc.wait_for(lambda: node.synced(size), 60, '%s back in the cluster' % node.name)
            self.check('rejoin', True, '%s back after its cut-off in %.1f s' % (
                node.name, time.monotonic() - started))
        except AssertionError as e:
            self.check('rejoin', False, str(e))

    def kill_a_node(self, late_sn):
        a = self.args
        # The first node is the one every server uses first: its death is a failover.
        node = self.cluster.nodes[0]
        killed_at = int(time.time())
        node.kill()
        self.say('SIGKILL %s' % node.name)
        gc.wait_for(lambda: len(self.cluster.primary_nodes()) == len(self.cluster.nodes) - 1 and
                    all(int(n.status()['wsrep_cluster_size']) == len(self.cluster.nodes) - 1
                        for n in self.cluster.primary_nodes()), 60, 'the others primary')
        self.say('the other nodes are primary without %s' % node.name)
        launched = self.start_sim('sim-late', late_sn, RECORDS)
        self.wait_uploads('node-kill', [(late_sn, RECORDS, launched)], 90 + a.loggers,
                          'loggers started after the node kill')
        self.live_times_past('node-kill', killed_at + 5, 'the kill of %s' % node.name)
        started = time.monotonic()
        try:
            self.cluster.rejoin(node)
            counts = set()
            for n in self.cluster.nodes:
                with n.connect(DB_NAME) as conn, conn.cursor() as cur:
                    cur.execute('set session wsrep_sync_wait=1')
                    cur.execute('select count(*) from `to_info`')
                    counts.add(cur.fetchone()[0])
            self.check('rejoin', len(counts) == 1, '%s back in %.1f s, to_info rows %s' % (
                node.name, time.monotonic() - started, sorted(counts)))
        except AssertionError as e:
            self.check('rejoin', False, str(e))

    def stop(self):
        for child in reversed(self.children):
            try:
                child.stop(grace=10)
            except Exception:
                pass
        if self.balancer:
            self.balancer.stop()
        if self.cluster:
            self.cluster.stop(keep=True)
        if self.args.keep:
            self.say('kept %s' % self.folder)
        else:
            shutil.rmtree(self.folder, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    for name in ('--server', '--sim', '--schema', '--sink'):
        parser.add_argument(name, required=True)
    parser.add_argument('--nodes', type=int, default=3)
    parser.add_argument('--loggers', type=int, default=20)
    parser.add_argument('--alarms', type=int, default=5)
    parser.add_argument('--reports', type=int, default=4)
    parser.add_argument('--lease', type=int, default=5, help='[SYSTEM] CLAIMLEASE, seconds')
    parser.add_argument('--reconnect-ms', type=int, default=500)
    parser.add_argument('--reconnect-max-ms', type=int, default=4000)
    parser.add_argument('--db-route', choices=('auto', 'list', 'balancer'), default='auto',
                        help='servers list the nodes in [DATABASE] HOST, or reach them through '
                        'HAProxy; auto: the list, the balancer when a server cannot read one')
    parser.add_argument('--mail-delay-ms', type=int, default=1200,
                        help='the SMTP server takes this long for each message')
    parser.add_argument('--deadline', type=int, default=540,
                        help='seconds after which the drill stops itself')
    parser.add_argument('--waiting', default='', help='checks that wait for a feature')
    parser.add_argument('--keep', action='store_true', help='keep the folder with the logs')
    args = parser.parse_args()
    missing = gc.missing_tools()
    if missing:
        print('missing: %s; run scripts/bootstrap as root' % ' '.join(missing))
        return SKIP

    drill = Drill(args)
    drill.started = time.monotonic()
    signal.signal(signal.SIGALRM, on_deadline)
    signal.signal(signal.SIGTERM, on_deadline)
    signal.alarm(args.deadline)
    failed = None
    try:
        drill.run()
    except (Deadline, AssertionError, RuntimeError) as e:
        failed = str(e)
        drill.say('STOPPED: %s' % e)
    finally:
        signal.alarm(0)
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        drill.stop()
    print('\nresults:')
    for name, state, detail in drill.results:
        print('  %-8s %-10s %s' % (state, name, detail))
    bad = [r for r in drill.results if r[1] == 'FAIL']
    return 1 if bad or failed else 0


if __name__ == '__main__':
    sys.exit(main())
