#!/usr/bin/python3
"""A second host for loggersim, written from the frame and payload tables alone.

It shares no code with the C++ protocol library: frames, lengths and layouts are spelled out
again here, so a mistake made in both the library and the simulator cannot hide itself. It starts
loggersim, holds a whole conversation with one logger and checks every response byte for byte.
Any failure stops the simulator and exits non-zero within a few seconds.
"""

import argparse
import os
import select
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import termios
import time
import tty

HEADER = bytes([0x01, 0x16, 0x7B, 0x28])
TRAILER = bytes([0x29, 0x7D, 0x7E, 0x04])
BROADCAST = b"\xff" * 10
# The fixed pairs every host sends: closing SYNC_TIME, and confirming an erase.
SYNC_TAIL = bytes([0x5A, 0xA5])
ERASE_CONFIRMATION = bytes([0x3C, 0xC3])

STEP_SECONDS = 3.0      # any single response
WATCHDOG_SECONDS = 30   # the whole run

RECORDS = 150
CAPACITY = 9000


class Failure(Exception):
    pass


def check(condition, text):
    if not condition:
        raise Failure(text)


def xor(data):
    value = 0
    for b in data:
        value ^= b
    return value


def build_request(sn, code, payload=b""):
    body = sn + bytes([code]) + payload
    return HEADER + body + bytes([xor(body)]) + TRAILER


def record_size(fmt):
    return 8 if fmt < 3 else 16


def response_length(held):
    """Total length of the response whose first bytes are held, or None while undecided."""
    if len(held) < 16:
        return None
    code, status = held[14], held[15]
    if status == 0:
        return 26 if code == 0xCA else 21
    fixed = {0xA2: 39, 0xA4: 21, 0xA6: 21, 0xB2: 133, 0xB4: 21, 0xB6: 177, 0xB8: 21,
             0xD2: 21, 0xD8: 21}
    if code in fixed:
        return fixed[code]
    if code == 0xC2:
        return None if len(held) < 20 else 20 + record_size(held[19]) + 4 + 5
    if code == 0xCA:
        return None if len(held) < 22 else 27 + held[21] * record_size(held[16])
    raise Failure("unknown response code 0x%02X" % code)


class Line:
    """A byte pipe to the logger: the pty's slave side or a TCP connection."""

    def __init__(self, fd=None, sock=None):
        self.fd = fd
        self.sock = sock
        self.held = b""

    def fileno(self):
        return self.sock.fileno() if self.sock else self.fd

    def send(self, data):
        if self.sock:
            self.sock.sendall(data)
        else:
            while data:
                data = data[os.write(self.fd, data):]

    def receive(self, deadline):
        left = deadline - time.monotonic()
        check(left > 0, "response timed out")
        ready, _, _ = select.select([self.fileno()], [], [], left)
        check(ready, "response timed out")
        chunk = self.sock.recv(4096) if self.sock else os.read(self.fd, 4096)
        check(chunk, "line closed")
        self.held += chunk

    def read_frame(self):
        deadline = time.monotonic() + STEP_SECONDS
        while True:
            if len(self.held) >= 4:
                check(self.held[:4] == HEADER, "response does not start with the header: %s"
                      % self.held[:16].hex())
            length = response_length(self.held)
            if length is not None and len(self.held) >= length:
                frame, self.held = self.held[:length], self.held[length:]
                check(not self.held, "bytes after the response: %s" % self.held.hex())
                return frame
            self.receive(deadline)

    def close(self):
        if self.sock:
            self.sock.close()
        elif self.fd is not None:
            os.close(self.fd)


def exchange(line, sn, code, payload=b"", status=1, length=None, answer_sn=None):
    """Sends one request and checks the frame of its response."""
    line.send(build_request(sn, code, payload))
    frame = line.read_frame()
    name = "0x%02X" % code
    check(frame[-4:] == TRAILER, name + ": bad trailer")
    check(frame[-5] == xor(frame[4:-5]), name + ": bad checksum")
    check(frame[4:14] == (answer_sn or sn), name + ": answered by %r" % frame[4:14])
    check(frame[14] == code + 1, name + ": response code 0x%02X" % frame[14])
    check(frame[15] == status, name + ": status %d, wanted %d" % (frame[15], status))
    if length is not None:
        check(len(frame) == length, name + ": %d bytes, wanted %d" % (len(frame), length))
    return frame


def u16(data, at):
    return struct.unpack_from("<H", data, at)[0]


def u32(data, at):
    return struct.unpack_from("<I", data, at)[0]


def bcd(value):
    return ((value // 10) << 4) | (value % 10)


def stamp_fields(stamp):
    return (2000 + (stamp >> 26), (stamp >> 22) & 0x0F, (stamp >> 17) & 0x1F,
            (stamp >> 12) & 0x1F, (stamp >> 6) & 0x3F, stamp & 0x3F)


def stamp_seconds(stamp):
    y, mo, d, h, mi, s = stamp_fields(stamp)
    return time.mktime((y, mo, d, h, mi, s, 0, 0, -1))


def record_params_block():
    name = "AB"
    cells = b"".join(b"\x00" + c.encode("ascii") for c in name).ljust(32, b"\x00")
    utf16 = name.encode("utf-16-le").ljust(32, b"\x00")
    block = cells + utf16
    # unit, start mode, stop mode, upload mode, alarm switch, print switch
    block += bytes([1, 2, 1, 1, 1, 0])
    block += struct.pack("<HII", 15, 120, 8301705)
    block += struct.pack("<8h", 300, -125, 800, 200, 0, 0, -1, -32768)
    block += struct.pack("<4h", 5, -3, 0, 7)
    check(len(block) == 104, "record params block is %d bytes" % len(block))
    return block


def wireless_params_block():
    phones = [b"1234567890123456", b"13800000000", b"", b"+4930123", b""]
    block = struct.pack("<HH", 30, 600)
    block += b"".join(p.ljust(16, b"\x00") for p in phones)
    block += b"cmnet".ljust(32, b"\x00")
    block += b"monitor.example.net".ljust(32, b"\x00")
    block += b"7788".ljust(8, b"\x00")
    check(len(block) == 156, "wireless block is %d bytes" % len(block))
    return block


def converse(line, sn, first_sn, fmt):
    size = record_size(fmt)
    sample_length = 20 + size + 4 + 5

    # Who is there: a broadcast is answered by the first logger on the line.
    info = exchange(line, BROADCAST, 0xA1, length=39, answer_sn=first_sn)
    check(info[16:24].rstrip(b"\x00").decode("ascii") == "TH-SIM", "model %r" % info[16:24])
    check(1 <= info[30] <= 5, "logger type %d" % info[30])
    info = exchange(line, sn, 0xA1, length=39)

    block = record_params_block()
    exchange(line, sn, 0xB3, block, length=21)
    params = exchange(line, sn, 0xB1, length=133)
    check(params[16:120] == block, "record params not kept as written")
    check(u32(params, 120) == CAPACITY, "capacity %d" % u32(params, 120))
    check(u32(params, 124) == RECORDS, "log count %d" % u32(params, 124))

    wireless = wireless_params_block()
    exchange(line, sn, 0xB7, wireless, length=21)
    back = exchange(line, sn, 0xB5, length=177)
    check(back[16:172] == wireless, "wireless params not kept as written")

    exchange(line, sn, 0xA3, bytes([2]), length=21)

    now = time.localtime()
    clock = bytes([bcd(now.tm_year - 2000), bcd(now.tm_mon), bcd(now.tm_mday),
                   bcd(now.tm_hour), bcd(now.tm_min), bcd(now.tm_sec)]) + SYNC_TAIL
    request = build_request(sn, 0xA5, clock)
    check(len(request) == 28, "sync time request is %d bytes" % len(request))
    exchange(line, sn, 0xA5, clock, length=21)
    synced = time.mktime(now)

    sample = exchange(line, sn, 0xC1, length=sample_length)
    check(sample[16] == 2, "work state %d after setting 2" % sample[16])
    check(sample[19] == fmt, "record format %d" % sample[19])
    stamp = u32(sample, 20)
    check(abs(stamp_seconds(stamp) - synced) <= 5,
          "current sample stamped %s, clock set to %s" % (stamp_fields(stamp), now[:6]))
    first, second = u16(sample, 20 + size), u16(sample, 22 + size)
    check(first == RECORDS, "first counter %d" % first)
    packages = first - second + 1

    # The whole memory, package by package.
    stamps = []
    for number in range(1, packages + 1):
        frame = exchange(line, sn, 0xC9, struct.pack("<H", number))
        count = frame[21]
        check(len(frame) == 27 + count * size, "package %d: %d bytes for %d records"
              % (number, len(frame), count))
        check(count * size <= 512, "package %d holds %d record bytes" % (number, count * size))
        check(frame[16] == fmt, "package %d: format %d" % (number, frame[16]))
        check(u16(frame, 17) == packages, "package %d: total %d, counters promised %d"
              % (number, u16(frame, 17), packages))
        check(u16(frame, 19) == number, "package %d numbered %d" % (number, u16(frame, 19)))
        for i in range(count):
            stamps.append(u32(frame, 22 + i * size))
    check(len(stamps) == RECORDS, "uploaded %d records of %d" % (len(stamps), RECORDS))
    seconds = [stamp_seconds(s) for s in stamps]
    check(all(a < b for a, b in zip(seconds, seconds[1:])), "uploaded stamps do not rise")
    exchange(line, sn, 0xC9, struct.pack("<H", packages + 1), status=0, length=26)

    exchange(line, sn, 0xD1, b"\x00\x00", status=0, length=21)
    exchange(line, sn, 0xD1, ERASE_CONFIRMATION, length=21)
    sample = exchange(line, sn, 0xC1, length=sample_length)
    check(u16(sample, 20 + size) == 0 and u16(sample, 22 + size) == 0,
          "memory not empty after delete: %d, %d"
          % (u16(sample, 20 + size), u16(sample, 22 + size)))
    params = exchange(line, sn, 0xB1, length=133)
    check(u32(params, 124) == 0, "log count %d after delete" % u32(params, 124))


class Simulator:
    def __init__(self, binary, args):
        self.proc = subprocess.Popen([binary] + args, stdout=subprocess.PIPE)

    def wait_line(self, seconds=STEP_SECONDS):
        deadline = time.monotonic() + seconds
        text = b""
        while not text.endswith(b"\n"):
            left = deadline - time.monotonic()
            check(left > 0, "loggersim printed no ready line")
            ready, _, _ = select.select([self.proc.stdout], [], [], left)
            check(ready, "loggersim printed no ready line")
            chunk = os.read(self.proc.stdout.fileno(), 1)
            check(chunk, "loggersim ended early")
            text += chunk
        return text.decode()

    def stop(self):
        """SIGTERM; returns the exit code, killing the simulator if it does not end in time."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            code = self.proc.wait(timeout=STEP_SECONDS)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            code = None
        self.proc.stdout.close()
        return code


def run_pty(binary, workdir):
    link = os.path.join(workdir, "bus")
    sns = [b"PTYSIM000A", b"PTYSIM000B"]
    sim = Simulator(binary, ["serial", "--link", link, "--sn", sns[0].decode(), "--sn",
                             sns[1].decode(), "--records", str(RECORDS), "--capacity",
                             str(CAPACITY), "--format", "2"])
    line = None
    try:
        check(link in sim.wait_line(), "unexpected ready line")
        fd = os.open(link, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(fd, termios.TCSANOW)
        line = Line(fd=fd)
        converse(line, sns[1], sns[0], 2)
    finally:
        if line:
            line.close()
        code = sim.stop()
    check(code == 0, "loggersim exit code %s" % code)
    check(not os.path.lexists(link), "loggersim left its link behind")


def run_tcp(binary):
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.bind(("127.0.0.1", 0))
    server.listen(4)
    server.settimeout(STEP_SECONDS)
    port = server.getsockname()[1]
    sns = [b"TCPSIM000A", b"TCPSIM000B"]
    sim = Simulator(binary, ["tcp", "--connect", "127.0.0.1:%d" % port, "--sn", sns[0].decode(),
                             "--sn", sns[1].decode(), "--records", str(RECORDS), "--capacity",
                             str(CAPACITY), "--format", "5", "--reconnect-ms", "100"])
    lines = {}
    try:
        for _ in sns:
            try:
                conn, _ = server.accept()
            except socket.timeout:
                raise Failure("loggersim did not connect")
            line = Line(sock=conn)
            # On its own connection every logger answers a broadcast itself.
            line.send(build_request(BROADCAST, 0xA1))
            frame = line.read_frame()
            check(len(frame) == 39 and frame[14] == 0xA2, "bad device info on a new connection")
            lines[frame[4:14]] = line
        check(set(lines) == set(sns), "connections from %r" % list(lines))
        converse(lines[sns[1]], sns[1], sns[1], 5)
        # The other logger still holds its memory.
        other = exchange(lines[sns[0]], sns[0], 0xC1, length=45)
        check(u16(other, 36) == RECORDS, "the other logger lost its records")
    finally:
        for line in lines.values():
            line.close()
        server.close()
        code = sim.stop()
    check(code == 0, "loggersim exit code %s" % code)


def on_watchdog(signum, frame):
    raise Failure("no result within %d s" % WATCHDOG_SECONDS)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--loggersim", required=True)
    parser.add_argument("--mode", choices=["tcp", "pty"], required=True)
    args = parser.parse_args()
    signal.signal(signal.SIGALRM, on_watchdog)
    signal.alarm(WATCHDOG_SECONDS)
    try:
        if args.mode == "pty":
            with tempfile.TemporaryDirectory() as workdir:
                run_pty(args.loggersim, workdir)
        else:
            run_tcp(args.loggersim)
    except Failure as failure:
        print("FAIL: %s" % failure, file=sys.stderr)
        return 1
    print("independent host (%s): conversation complete" % args.mode)
    return 0


if __name__ == "__main__":
    sys.exit(main())
