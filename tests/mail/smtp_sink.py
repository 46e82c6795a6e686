#!/usr/bin/python3
"""An SMTP server on 127.0.0.1 for the mail tests.

Prints its port on the first line of standard output, then appends one JSON line per received
message to --out: the envelope, whether and as whom the client authenticated, the raw message and
the message as an independent MIME parser reads it. Ends on end of input or SIGTERM.

Run with /usr/bin/python3: aiosmtpd is Debian's package.
"""

import argparse
import asyncio
import email
import email.header
import email.policy
import email.utils
import json
import logging
import re
import signal
import socket
import ssl
import sys
import warnings

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult


def mailboxes(values):
    """(display name, address) pairs, the names decoded as RFC 2047 says: whitespace between two
    adjacent encoded words is dropped."""
    unfolded = [re.sub(r"\r?\n(?=[ \t])", "", v) for v in values or []]
    return [[str(email.header.make_header(email.header.decode_header(name))), address]
            for name, address in email.utils.getaddresses(unfolded)]


def parse(raw):
    headers = email.message_from_bytes(raw)  # raw header texts, for the address lists
    msg = email.message_from_bytes(raw, policy=email.policy.default)
    parts = []
    for part in msg.walk():
        if part.is_multipart():
            continue
        parts.append({
            "type": part.get_content_type(),
            "charset": part.get_content_charset(),
            "encoding": part.get("Content-Transfer-Encoding"),
            "body": part.get_content(),
        })
    return {
        "subject": str(msg.get("Subject", "")),
        "from": mailboxes(headers.get_all("From")),
        "to": mailboxes(headers.get_all("To")),
        "date": str(msg.get("Date", "")),
        "message_id": str(msg.get("Message-ID", "")),
        "content_type": msg.get_content_type(),
        "parts": parts,
        "defects": [type(d).__name__ for part in msg.walk() for d in part.defects],
    }


class Sink:
    def __init__(self, out, rejected, delay_ms=0):
        self.out = out
        self.rejected = {a.lower() for a in rejected}
        self.delay = delay_ms / 1000.0

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address.lower() in self.rejected:
            return "550 5.1.1 <%s>: Recipient address rejected" % address
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        # A slow mail server keeps a client inside its send for a while: long enough for a
        # second client to take the same work if nothing stops it.
        if self.delay:
            await asyncio.sleep(self.delay)
        raw = envelope.original_content or envelope.content
        record = {
            "mail_from": envelope.mail_from,
            "rcpt_tos": envelope.rcpt_tos,
            "login": session.login_data.decode() if session.authenticated else None,
            "raw": raw.decode("utf-8", "replace"),
            "parsed": parse(raw),
        }
        with open(self.out, "a", encoding="utf-8") as f:
            f.write(json.dumps(record, ensure_ascii=False) + "\n")
        return "250 Message accepted for delivery"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--out", required=True, help="file receiving one JSON line per message")
    parser.add_argument("--reject", action="append", default=[], help="refuse this recipient")
    parser.add_argument("--user", help="offer AUTH and accept this login")
    parser.add_argument("--password", default="", help="the password that goes with --user")
    parser.add_argument("--auth-required", action="store_true",
                        help="refuse mail from a client that did not authenticate")
    parser.add_argument("--tls-cert", help="offer STARTTLS with this certificate (PEM)")
    parser.add_argument("--tls-key", help="the private key of --tls-cert (PEM)")
    parser.add_argument("--delay-ms", type=int, default=0,
                        help="wait this long before accepting each message")
    args = parser.parse_args()
    # Requiring AUTH without TLS and refused handshakes are what the tests want; keep quiet.
    warnings.simplefilter("ignore")
    logging.disable(logging.CRITICAL)

    options = {"server_hostname": "sink.test"}
    if args.user is not None:
        def authenticate(server, session, envelope, mechanism, auth_data):
            ok = (auth_data.login.decode() == args.user and
                  auth_data.password.decode() == args.password)
            return AuthResult(success=ok, handled=False, auth_data=auth_data)
        options.update(authenticator=authenticate, auth_require_tls=False,
                       auth_required=args.auth_required)

    if args.tls_cert:
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(args.tls_cert, args.tls_key)
        options.update(tls_context=context)

    controller = None
    for _ in range(20):
        candidate = Controller(Sink(args.out, args.reject, args.delay_ms), hostname="127.0.0.1",
                               port=free_port(), **options)
        try:
            candidate.start()
        except (OSError, RuntimeError):
            continue
        controller = candidate
        break
    if controller is None:
        sys.exit("smtp_sink: no free port")

    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    print(controller.port, flush=True)
    try:
        sys.stdin.read()
    finally:
        controller.stop()


if __name__ == "__main__":
    main()
