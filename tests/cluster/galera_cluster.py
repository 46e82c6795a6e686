#!/usr/bin/python3
"""A private MariaDB Galera cluster and a layer-4 HAProxy on loopback, for the several-server
drill and for trying a set-up by hand.

Every node has its own data folder, my.cnf, socket and ports under one temporary folder; nothing
reads the system's option files, nothing touches the system's MariaDB or the project's private
one, and everything binds 127.0.0.1. Each daemon runs in its own process group, so that a stop
(or a SIGKILL in a drill) takes its helpers (the rsync of a state transfer) with it.

Run by hand:  /usr/bin/python3 tests/cluster/galera_cluster.py --nodes 3
It prints the node addresses and waits for Ctrl-C, then removes everything.

Run with /usr/bin/python3: pymysql is Debian's package.
"""
import argparse
import os
import pwd
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

PROVIDER_PATHS = ['/usr/lib/galera/libgalera_smm.so', '/usr/lib/libgalera_smm.so',
                  '/usr/lib/x86_64-linux-gnu/galera/libgalera_smm.so']
# Shorter group-communication time-outs: a killed node is declared gone after about 3.5 s
# instead of about 6 s. keepalive <= check period <= suspect <= inactive, as the provider wants.
EVS_OPTIONS = ('evs.keepalive_period=PT0.5S;evs.inactive_check_period=PT0.5S;'
               'evs.suspect_timeout=PT2S;evs.inactive_timeout=PT3S;evs.install_timeout=PT3S')


def find_tool(*names):
    for name in names:
        path = shutil.which(name) or (os.path.exists('/usr/sbin/' + name) and '/usr/sbin/' + name)
        if path:
            return path
    return None


def provider():
    for path in PROVIDER_PATHS:
        if os.path.exists(path):
            return path
    return None


def missing_tools():
    """What this machine lacks for a cluster, as package names; empty when nothing."""
    missing = []
    if not find_tool('mariadbd', 'mysqld') or not find_tool('mariadb-install-db',
                                                            'mysql_install_db'):
        missing.append('mariadb-server')
    if not provider():
        missing.append('galera-4')
    if not find_tool('rsync'):
        missing.append('rsync')
    if not find_tool('haproxy'):
        missing.append('haproxy')
    try:
        import pymysql  # noqa: F401
    except ImportError:
        missing.append('python3-pymysql')
    return missing


def free_ports(count):
    """count distinct free loopback ports, held open together so none is handed out twice.

    They are drawn below the range the kernel hands out for bind(0) and outgoing connections: a
    node binds some of its ports (the incremental transfer's listener) only minutes later, and a
    port of that range could be taken meanwhile by any other test's socket."""
    low = 32768
    try:
        with open('/proc/sys/net/ipv4/ip_local_port_range') as f:
            low = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        pass
    floor = 10000 if low > 12000 else 1024
    sockets = []
    try:
        while len(sockets) < count:
            port = random.randrange(floor, low)
            s = socket.socket()
            try:
                s.bind(('127.0.0.1', port))
            except OSError:
                s.close()
                continue
            sockets.append(s)
        return [s.getsockname()[1] for s in sockets]
    finally:
        for s in sockets:
            s.close()


def wait_for(check, limit, what, step=0.1):
    """Polls check until it returns something true; AssertionError after limit seconds."""
    deadline = time.monotonic() + limit
    last_error = None
    while time.monotonic() < deadline:
        try:
            value = check()
            if value:
                return value
        except Exception as e:  # a server still coming up
            last_error = e
        time.sleep(step)
    raise AssertionError('timed out after %ss waiting for %s%s' % (
        limit, what, '' if last_error is None else ' (last error: %s)' % last_error))


def kill_group(process, sig):
    """Signals a child's whole process group; it leads its own (start_new_session)."""
    if process is None or process.poll() is not None:
        return
    try:
        os.killpg(process.pid, sig)
    except ProcessLookupError:
        pass


def stop_group(process, grace=20):
    """SIGTERM to the group, SIGKILL after grace seconds; reaps the child."""
    if process is None:
        return
    if process.poll() is None:
        kill_group(process, signal.SIGTERM)
        try:
            process.wait(grace)
        except subprocess.TimeoutExpired:
            pass
    # Helpers of the group may outlive their leader.
    try:
        os.killpg(process.pid, signal.SIGKILL)
    except (ProcessLookupError, PermissionError):
        pass
    try:
        process.wait(5)
    except subprocess.TimeoutExpired:
        pass


class Node:
    def __init__(self, cluster, index, ports):
        self.cluster = cluster
        self.index = index
        self.name = 'node%d' % index
        self.port, self.gcomm_port, self.ist_port, self.sst_port = ports
        self.folder = os.path.join(cluster.folder, self.name)
        self.data = os.path.join(self.folder, 'data')
        self.socket = os.path.join(self.folder, 'mariadb.sock')
        self.cnf = os.path.join(self.folder, 'my.cnf')
        self.log = os.path.join(self.folder, 'mariadb.err')
        self.process = None

    @property
    def address(self):
        return '127.0.0.1:%d' % self.port

    def write_cnf(self):
        c = self.cluster
        members = ','.join('127.0.0.1:%d' % n.gcomm_port for n in c.nodes)
        options = ';'.join([
            'gmcast.listen_addr=tcp://127.0.0.1:%d' % self.gcomm_port,
            'ist.recv_addr=127.0.0.1:%d' % self.ist_port,
            'gcache.size=32M', 'pc.wait_prim_timeout=PT60S', EVS_OPTIONS])
        text = '\n'.join([
            '[mysqld]',
            'datadir=%s' % self.data,
            'socket=%s' % self.socket,
            'pid-file=%s' % os.path.join(self.folder, 'mariadb.pid'),
            'log-error=%s' % self.log,
            'port=%d' % self.port,
            'bind-address=127.0.0.1',
            'skip-name-resolve',
            'character-set-server=utf8mb4',
            'collation-server=utf8mb4_general_ci',
            'innodb-buffer-pool-size=24M',
            'innodb-log-file-size=16M',
            'performance-schema=OFF',
            'max-connections=400',
            'binlog-format=ROW',
            'default-storage-engine=InnoDB',
            'innodb-autoinc-lock-mode=2',
            'innodb-flush-log-at-trx-commit=2',
            'wsrep-on=ON',
            'wsrep-provider=%s' % c.provider,
            'wsrep-cluster-name=%s' % c.cluster_name,
            'wsrep-cluster-address=gcomm://%s' % members,
            'wsrep-node-name=%s' % self.name,
            'wsrep-node-address=127.0.0.1:%d' % self.gcomm_port,
            'wsrep-provider-options="%s"' % options,
            'wsrep-sst-method=rsync',
            'wsrep-sst-receive-address=127.0.0.1:%d' % self.sst_port,
            'wsrep-slave-threads=2',
            '',
        ])
        with open(self.cnf, 'w') as f:
            f.write(text)

    def start(self, new_cluster=False):
        command = [self.cluster.mariadbd, '--defaults-file=' + self.cnf]
        if self.cluster.run_as:
            command.append('--user=' + self.cluster.run_as)
        if new_cluster:
            command.append('--wsrep-new-cluster')
        # The rsync state transfer's scripts live beside the server and need sbin on PATH.
        env = dict(os.environ)
        env['PATH'] = '/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin'
        self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                        start_new_session=True, env=env)

    def running(self):
        return self.process is not None and self.process.poll() is None

    def kill(self):
        """SIGKILL, as a machine that stops: no shutdown, no goodbye to the group."""
        kill_group(self.process, signal.SIGKILL)
        if self.process is not None:
            self.process.wait(10)

    def stop(self):
        stop_group(self.process, grace=30)

    def connect(self, database=None, timeout=3, **kw):
        import pymysql
        return pymysql.connect(host='127.0.0.1', port=self.port, user='root', password='',
                               database=database, connect_timeout=timeout,
                               read_timeout=30, write_timeout=30, autocommit=True, **kw)

    def status(self):
        """The node's wsrep status variables, as a dict."""
        with self.connect() as db, db.cursor() as cur:
            cur.execute("show status like 'wsrep%'")
            return dict(cur.fetchall())

    def synced(self, size):
        s = self.status()
        return (s.get('wsrep_cluster_status') == 'Primary' and
                s.get('wsrep_local_state_comment') == 'Synced' and
                int(s.get('wsrep_cluster_size', 0)) == size)

    def log_tail(self, lines=30):
        try:
            with open(self.log, errors='replace') as f:
                return ''.join(f.readlines()[-lines:])
        except OSError:
            return ''


class Cluster:
    """N Galera nodes on loopback. start() brings them up one by one, the first with
    --wsrep-new-cluster, the others joining it through an rsync state transfer."""

    def __init__(self, size, folder=None, say=print):
        self.size = size
        self.say = say
        self.folder = folder or tempfile.mkdtemp(prefix='qwgalera-')
        self.cluster_name = 'qw_%d' % os.getpid()
        self.mariadbd = find_tool('mariadbd', 'mysqld')
        self.install_db = find_tool('mariadb-install-db', 'mysql_install_db')
        self.provider = provider()
        # rsync state transfer refuses to run as root; root hands the server to "mysql".
        self.run_as = 'mysql' if os.geteuid() == 0 else None
        ports = free_ports(4 * size)
        self.nodes = [Node(self, i + 1, ports[4 * i:4 * i + 4]) for i in range(size)]

    @property
    def addresses(self):
        return [n.address for n in self.nodes]

    def _own(self, path):
        if self.run_as:
            user = pwd.getpwnam(self.run_as)
            for root, dirs, files in os.walk(path):
                os.chown(root, user.pw_uid, user.pw_gid)
                for name in files:
                    os.chown(os.path.join(root, name), user.pw_uid, user.pw_gid)

    def start(self, limit=120):
        started = time.monotonic()
        os.chmod(self.folder, 0o755)  # the server's user walks in
        for node in self.nodes:
            os.makedirs(node.folder)
            node.write_cnf()
        first = self.nodes[0]
        install = [self.install_db, '--no-defaults', '--datadir=' + first.data,
                   '--auth-root-authentication-method=normal', '--skip-test-db']
        if self.run_as:
            install.append('--user=' + self.run_as)
        self._own(self.folder)
        out = subprocess.run(install, capture_output=True, text=True)
        if out.returncode != 0:
            raise RuntimeError('mariadb-install-db failed:\n' + out.stdout + out.stderr)
        # Joiners start from an empty data folder and receive the first node's by rsync.
        for node in self.nodes[1:]:
            os.makedirs(node.data)
        self._own(self.folder)

        first.start(new_cluster=True)
        self._wait_synced(first, 1, limit)
        self._accounts(first)
        for i, node in enumerate(self.nodes[1:], start=2):
            node.start()
            self._wait_synced(node, i, limit)
        self.say('cluster: %d nodes primary and synced after %.1f s (%s)' % (
            self.size, time.monotonic() - started, ', '.join(self.addresses)))

    def _wait_synced(self, node, size, limit):
        def check():
            if not node.running():
                raise AssertionError('%s ended during start-up:\n%s' % (node.name,
                                                                        node.log_tail()))
            return node.synced(size)
        try:
            wait_for(check, limit, '%s to join a primary component of %d' % (node.name, size),
                     step=0.25)
        except AssertionError as e:
            raise AssertionError('%s\n%s' % (e, node.log_tail()))

    def _accounts(self, node):
        # root without a password over TCP from 127.0.0.1 (skip-name-resolve matches addresses).
        import pymysql
        with pymysql.connect(unix_socket=node.socket, user='root', password='',
                             autocommit=True) as db, db.cursor() as cur:
            cur.execute("create user if not exists root@'127.0.0.1' identified via "
                        "mysql_native_password using password('')")
            cur.execute("grant all privileges on *.* to root@'127.0.0.1' with grant option")

    def primary_nodes(self):
        """The running nodes that are in a primary component."""
        found = []
        for node in self.nodes:
            if not node.running():
                continue
            try:
                if node.status().get('wsrep_cluster_status') == 'Primary':
                    found.append(node)
            except Exception:
                pass
        return found

    def rejoin(self, node, limit=120):
        """Starts a node that was killed or stopped; it catches up (IST or SST) and syncs."""
        node.start()
        self._wait_synced(node, self.size, limit)

    def resident_megabytes(self):
        """Each running node's resident set, in MB."""
        sizes = {}
        for node in self.nodes:
            if not node.running():
                continue
            try:
                with open('/proc/%d/status' % node.process.pid) as f:
                    for line in f:
                        if line.startswith('VmRSS:'):
                            sizes[node.name] = int(line.split()[1]) // 1024
            except OSError:
                pass
        return sizes

    def stop(self, keep=False):
        for node in reversed(self.nodes):
            node.stop()
        if not keep:
            shutil.rmtree(self.folder, ignore_errors=True)


class Balancer:
    """HAProxy in TCP mode (layer 4) in the foreground, in its own process group.

    frontends: {name: (listen port, [(server name, port), ...], extra backend lines)}."""

    def __init__(self, folder, frontends):
        self.folder = folder
        self.cfg = os.path.join(folder, 'haproxy.cfg')
        self.socket = os.path.join(folder, 'haproxy.sock')
        self.log = os.path.join(folder, 'haproxy.log')
        self.frontends = frontends
        self.process = None

    def config_text(self):
        lines = [
            'global',
            '    maxconn 4096',
            '    stats socket %s mode 600 level operator' % self.socket,
            'defaults',
            '    mode tcp',
            '    timeout connect 2s',
            # Loggers stay connected for hours; only the server may end a quiet connection.
            '    timeout client 24h',
            '    timeout server 24h',
            # A connection to a server that just died is tried on the other one.
            '    retries 3',
            '    option redispatch',
            '',
        ]
        for name, (port, servers, extra) in self.frontends.items():
            lines += ['frontend %s_in' % name,
                      '    bind 127.0.0.1:%d' % port,
                      '    default_backend %s' % name,
                      '',
                      'backend %s' % name]
            lines += ['    ' + e for e in extra]
            # A server found down drops its sessions at once, so that its loggers reconnect
            # to one that is up instead of waiting on a half-dead connection.
            lines.append('    default-server inter 500ms fastinter 250ms fall 2 rise 2 '
                         'on-marked-down shutdown-sessions')
            lines += ['    server %s 127.0.0.1:%d check' % (s, p) for s, p in servers]
            lines.append('')
        return '\n'.join(lines)

    def start(self):
        with open(self.cfg, 'w') as f:
            f.write(self.config_text())
        haproxy = find_tool('haproxy')
        check = subprocess.run([haproxy, '-c', '-f', self.cfg], capture_output=True, text=True)
        if check.returncode != 0:
            raise RuntimeError('haproxy refused its configuration:\n' + check.stdout +
                               check.stderr)
        with open(self.log, 'w') as out:
            self.process = subprocess.Popen([haproxy, '-db', '-f', self.cfg],
                                            stdin=subprocess.DEVNULL, stdout=out,
                                            stderr=subprocess.STDOUT, start_new_session=True)
        ports = [port for port, _, _ in self.frontends.values()]

        def listening():
            if self.process.poll() is not None:
                raise AssertionError('haproxy ended:\n' + open(self.log).read())
            for port in ports:
                with socket.socket() as s:
                    s.settimeout(1)
                    if s.connect_ex(('127.0.0.1', port)) != 0:
                        return False
            return True
        wait_for(listening, 20, 'haproxy to listen')

    def server_states(self):
        """{(backend, server): status} as HAProxy's health checks see them ("UP", "DOWN"...)."""
        with socket.socket(socket.AF_UNIX) as s:
            s.settimeout(5)
            s.connect(self.socket)
            s.sendall(b'show stat\n')
            text = b''
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                text += chunk
        lines = text.decode(errors='replace').splitlines()
        header = lines[0].lstrip('# ').split(',')
        states = {}
        for line in lines[1:]:
            fields = dict(zip(header, line.split(',')))
            if fields.get('svname') not in (None, 'FRONTEND', 'BACKEND'):
                states[(fields['pxname'], fields['svname'])] = fields.get('status', '')
        return states

    def wait_up(self, backend, servers, limit=30):
        """Until the health checks see each of servers up (a balancer that has not yet seen
        a server come up sends it nothing)."""
        wait_for(lambda: all(self.server_states().get((backend, s), '').startswith('UP')
                             for s in servers), limit, '%s up in haproxy' % ', '.join(servers))

    def stop(self):
        stop_group(self.process, grace=5)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    parser.add_argument('--nodes', type=int, default=3)
    args = parser.parse_args()
    missing = missing_tools()
    if missing:
        print('missing: %s (run scripts/bootstrap as root)' % ' '.join(missing))
        return 1
    cluster = Cluster(args.nodes)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    try:
        cluster.start()
        print('HOST=' + ','.join(cluster.addresses))
        print('resident MB: %s' % cluster.resident_megabytes())
        print('Ctrl-C stops the cluster and removes %s' % cluster.folder)
        signal.pause()
    except KeyboardInterrupt:
        pass
    finally:
        cluster.stop()
    return 0


if __name__ == '__main__':
    sys.exit(main())
