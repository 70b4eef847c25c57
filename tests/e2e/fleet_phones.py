#!/usr/bin/env python3
"""The phones of the fleet test (tools/e2e_fleet.sh), one per user.

Each phone is a plain SIP user agent with an RTP socket, made inside its
user's client namespace, talking to its own tunnel client. One process and
one loop drive them all, in steps, each with a deadline:

  1. every user registers; the servers' SIP logs tell which server took whom
  2. two long calls between users of two servers that stay up, with audio
     flowing through the whole run; calls with audio between users of
     different servers
  3. the outage: one server is stopped and the balancer hands its share on
  4. the stopped server's users register again and land on the others
  5. calls with audio between those users and untouched users on the other
     servers; the long calls still carry audio after the outage

Usage: fleet_phones.py CONFIG.json (written by tools/e2e_fleet.sh).
Exit status 0 when every check held, 1 otherwise.
"""

import ctypes
import json
import os
import re
import select
import socket
import subprocess
import sys
import time

CLONE_NEWNET = 0x40000000
PACKET_MS = 20
PAYLOAD = 160
CALL_SECONDS = 1.0
ENOUGH = 0.9  # share of a call's audio that must arrive each way
STEP_SECONDS = 15
RETRANSMIT_SECONDS = 1.0

_libc = ctypes.CDLL(None, use_errno=True)
failures = []


def check(ok, what):
    print(("  ok    " if ok else "  FAIL  ") + what, flush=True)
    if not ok:
        failures.append(what)
    return ok


def socket_in(netns, ip):
    """A non-blocking UDP socket made inside netns, bound to ip, port chosen."""
    own = os.open("/proc/self/ns/net", os.O_RDONLY)
    target = os.open("/var/run/netns/" + netns, os.O_RDONLY)
    try:
        if _libc.setns(target, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "setns " + netns)
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.bind((ip, 0))
        sock.setblocking(False)
    finally:
        _libc.setns(own, CLONE_NEWNET)
        os.close(own)
        os.close(target)
    return sock


class Message:
    """A SIP message: first line, headers in order (name, value), body."""

    def __init__(self, data):
        text = data.decode("latin-1")
        head, _, self.body = text.partition("\r\n\r\n")
        lines = head.split("\r\n")
        self.first = lines[0]
        self.headers = []
        for line in lines[1:]:
            name, _, value = line.partition(":")
            self.headers.append((name.strip(), value.strip()))
        self.is_request = not self.first.startswith("SIP/2.0")
        self.status = 0 if self.is_request else int(self.first.split()[1])
        self.method = self.first.split()[0] if self.is_request else self.get("CSeq").split()[1]

    def get(self, name):
        for header, value in self.headers:
            if header.lower() == name.lower():
                return value
        return ""

    def all(self, name):
        return [value for header, value in self.headers if header.lower() == name.lower()]


def sdp(ip, port):
    return ("v=0\r\no=- 1 1 IN IP4 %s\r\ns=-\r\nc=IN IP4 %s\r\nt=0 0\r\n"
            "m=audio %d RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\n" % (ip, ip, port))


def media_address(body):
    connection = re.search(r"^c=IN IP4 ([0-9.]+)", body, re.M)
    audio = re.search(r"^m=audio (\d+)", body, re.M)
    if not connection or not audio:
        return None
    return (connection.group(1), int(audio.group(1)))


class Call:
    def __init__(self, call_id, caller, callee):
        self.call_id = call_id
        self.caller = caller
        self.callee = callee
        self.answered = False
        self.ended = False
        self.ack = None        # the ACK, sent again for a repeated 200
        self.to_tag = "t" + call_id
        self.remote_contact = None
        self.sent = {"up": 0, "down": 0}      # up: caller to callee
        self.received = {"up": 0, "down": 0}
        self.received_after = {"up": 0, "down": 0}  # after the outage
        self.media = {}        # phone name -> where it sends its audio
        self.next_packet = {}

    def tally(self, direction, now, outage_at):
        self.received[direction] += 1
        if outage_at is not None and now > outage_at:
            self.received_after[direction] += 1


class Phone:
    def __init__(self, entry, domain):
        self.name = entry["name"]
        self.ip = entry["ip"]
        self.client = (entry["ip"], entry["client"])
        self.domain = domain
        self.sip = socket_in(entry["netns"], entry["ip"])
        self.rtp = socket_in(entry["netns"], entry["ip"])
        self.sip_port = self.sip.getsockname()[1]
        self.rtp_port = self.rtp.getsockname()[1]
        self.server = None
        self.cseq = 0
        self.branch = 0

    def via(self):
        self.branch += 1
        return "SIP/2.0/UDP %s:%d;branch=z9hG4bK%s%d;rport" % (self.ip, self.sip_port, self.name, self.branch)

    def contact(self):
        return "<sip:%s@%s:%d>" % (self.name, self.ip, self.sip_port)

    def send(self, text):
        self.sip.sendto(text.encode("latin-1"), self.client)

    def register_text(self, call_id):
        self.cseq += 1
        return ("REGISTER sip:%s SIP/2.0\r\nVia: %s\r\nMax-Forwards: 70\r\n"
                "From: <sip:%s@%s>;tag=r%s\r\nTo: <sip:%s@%s>\r\nCall-ID: %s\r\n"
                "CSeq: %d REGISTER\r\nContact: %s\r\nExpires: 3600\r\nContent-Length: 0\r\n\r\n"
                % (self.domain, self.via(), self.name, self.domain, call_id, self.name, self.domain,
                   call_id, self.cseq, self.contact()))


class Fleet:
    def __init__(self, config):
        self.config = config
        self.domain = config["domain"]
        self.phones = [Phone(entry, self.domain) for entry in config["users"]]
        self.by_socket = {}
        for phone in self.phones:
            self.by_socket[phone.sip] = (phone, "sip")
            self.by_socket[phone.rtp] = (phone, "rtp")
        self.calls = {}
        self.finals = {}    # (call_id, method) -> final response
        self.outage_at = None

    # The loop: reads every socket, answers requests, keeps audio flowing.
    def pump(self, seconds):
        end = time.monotonic() + seconds
        while True:
            now = time.monotonic()
            self.send_audio(now)
            wait = min(end - now, PACKET_MS / 1000.0 / 2)
            if wait <= 0:
                return
            ready, _, _ = select.select(list(self.by_socket), [], [], wait)
            for sock in ready:
                phone, kind = self.by_socket[sock]
                while True:
                    try:
                        data, sender = sock.recvfrom(65536)
                    except BlockingIOError:
                        break
                    if kind == "sip":
                        self.on_sip(phone, Message(data))
                    else:
                        self.on_rtp(phone, data)

    def pump_until(self, done, seconds=STEP_SECONDS, resend=None):
        end = time.monotonic() + seconds
        last = time.monotonic()
        while not done() and time.monotonic() < end:
            self.pump(0.05)
            if resend and time.monotonic() - last > RETRANSMIT_SECONDS:
                resend()
                last = time.monotonic()
        return done()

    def on_sip(self, phone, message):
        call_id = message.get("Call-ID")
        if not message.is_request:
            if message.status >= 200:
                self.finals[(call_id, message.method)] = message
                call = self.calls.get(call_id)
                if call and message.method == "INVITE" and message.status == 200:
                    self.on_answer(call, message)
            return
        call = self.calls.get(call_id)
        if message.method == "INVITE" and call:
            call.media[call.callee.name] = media_address(message.body)
            phone.send(self.response(message, 200, "OK", call.to_tag, phone.contact(),
                                     sdp(phone.ip, phone.rtp_port)))
            call.next_packet.setdefault(phone.name, time.monotonic())
        elif message.method == "BYE" and call:
            phone.send(self.response(message, 200, "OK", None, None, ""))
            call.ended = True

    @staticmethod
    def response(request, status, reason, to_tag, contact, body):
        lines = ["SIP/2.0 %d %s" % (status, reason)]
        lines += ["Via: " + via for via in request.all("Via")]
        lines.append("From: " + request.get("From"))
        to = request.get("To")
        lines.append("To: " + (to + ";tag=" + to_tag if to_tag and "tag=" not in to else to))
        lines.append("Call-ID: " + request.get("Call-ID"))
        lines.append("CSeq: " + request.get("CSeq"))
        if contact:
            lines.append("Contact: " + contact)
        if body:
            lines.append("Content-Type: application/sdp")
        lines.append("Content-Length: %d" % len(body))
        return "\r\n".join(lines) + "\r\n\r\n" + body

    def on_answer(self, call, message):
        caller = call.caller
        if call.ack is None:
            call.media[caller.name] = media_address(message.body)
            contact = re.search(r"<([^>]+)>", message.get("Contact"))
            call.remote_contact = contact.group(1) if contact else "sip:%s@%s" % (call.callee.name, self.domain)
            call.to_header = message.get("To")
            call.ack = ("ACK %s SIP/2.0\r\nVia: %s\r\nMax-Forwards: 70\r\nFrom: <sip:%s@%s>;tag=f%s\r\n"
                        "To: %s\r\nCall-ID: %s\r\nCSeq: 1 ACK\r\nContent-Length: 0\r\n\r\n"
                        % (call.remote_contact, caller.via(), caller.name, self.domain, call.call_id,
                           call.to_header, call.call_id))
            call.answered = True
            call.next_packet.setdefault(caller.name, time.monotonic())
        caller.send(call.ack)

    def on_rtp(self, phone, data):
        fields = data[12:].split(b"|")
        if len(fields) < 2:
            return
        call = self.calls.get(fields[0].decode("latin-1"))
        if call:
            call.tally(fields[1].decode("latin-1"), time.monotonic(), self.outage_at)

    def send_audio(self, now):
        for call in self.calls.values():
            if call.ended:
                continue
            for phone, direction in ((call.caller, "up"), (call.callee, "down")):
                due = call.next_packet.get(phone.name)
                # The caller sends where the answer's SDP says, the callee
                # where the offer's SDP says.
                target = call.media.get(phone.name)
                if due is None or target is None:
                    continue
                while due <= now:
                    seq = call.sent[direction]
                    header = bytes([0x80, 8, (seq >> 8) & 0xFF, seq & 0xFF]) + (seq * 160).to_bytes(4, "big") + \
                        (hash(call.call_id + direction) & 0xFFFFFFFF).to_bytes(4, "big")
                    marker = ("%s|%s|%d|" % (call.call_id, direction, seq)).encode("latin-1")
                    phone.rtp.sendto(header + marker.ljust(PAYLOAD, b"."), target)
                    call.sent[direction] += 1
                    due += PACKET_MS / 1000.0
                call.next_packet[phone.name] = due

    # Steps.
    def register(self, phones, tag):
        texts = {phone.name: phone.register_text("reg-%s-%s" % (phone.name, tag)) for phone in phones}

        def resend():
            for phone in phones:
                if ("reg-%s-%s" % (phone.name, tag), "REGISTER") not in self.finals:
                    phone.send(texts[phone.name])

        resend()
        self.pump_until(lambda: all(("reg-%s-%s" % (p.name, tag), "REGISTER") in self.finals for p in phones),
                        resend=resend)
        good = [p for p in phones
                if self.finals.get(("reg-%s-%s" % (p.name, tag), "REGISTER")) is not None
                and self.finals[("reg-%s-%s" % (p.name, tag), "REGISTER")].status == 200]
        return check(len(good) == len(phones), "%d of %d users registered (%s)" % (len(good), len(phones), tag))

    def locate(self, phones, tag):
        """Which server carried each phone's REGISTER of this step, from the servers' SIP logs."""
        logs = []
        for server in self.config["servers"]:
            try:
                with open(server["log"], encoding="latin-1", newline="") as log:
                    logs.append(log.read())
            except OSError:
                logs.append("")
        for phone in phones:
            holders = [i for i, text in enumerate(logs) if "Call-ID: reg-%s-%s\r\n" % (phone.name, tag) in text]
            phone.server = holders[0] if len(holders) == 1 else None
        located = [p for p in phones if p.server is not None]
        return check(len(located) == len(phones), "%d of %d users found on exactly one server" %
                     (len(located), len(phones)))

    def start_calls(self, pairs, tag):
        calls = []
        for caller, callee in pairs:
            call = Call("call-%s-%s-%s" % (tag, caller.name, callee.name), caller, callee)
            self.calls[call.call_id] = call
            body = sdp(caller.ip, caller.rtp_port)
            call.invite = ("INVITE sip:%s@%s SIP/2.0\r\nVia: %s\r\nMax-Forwards: 70\r\n"
                           "From: <sip:%s@%s>;tag=f%s\r\nTo: <sip:%s@%s>\r\nCall-ID: %s\r\nCSeq: 1 INVITE\r\n"
                           "Contact: %s\r\nContent-Type: application/sdp\r\nContent-Length: %d\r\n\r\n%s"
                           % (callee.name, self.domain, caller.via(), caller.name, self.domain, call.call_id,
                              callee.name, self.domain, call.call_id, caller.contact(), len(body), body))
            calls.append(call)

        def resend():
            for call in calls:
                if not call.answered and (call.call_id, "INVITE") not in self.finals:
                    call.caller.send(call.invite)

        resend()
        self.pump_until(lambda: all(call.answered or (call.call_id, "INVITE") in self.finals for call in calls),
                        resend=resend)
        for call in calls:
            final = self.finals.get((call.call_id, "INVITE"))
            check(call.answered, "%s answered%s" % (call.call_id, "" if call.answered else
                                                   " (final: %s)" % (final.first if final else "none")))
        return calls

    def end_calls(self, calls):
        for call in calls:
            caller = call.caller
            call.bye = ("BYE %s SIP/2.0\r\nVia: %s\r\nMax-Forwards: 70\r\nFrom: <sip:%s@%s>;tag=f%s\r\n"
                        "To: %s\r\nCall-ID: %s\r\nCSeq: 2 BYE\r\nContent-Length: 0\r\n\r\n"
                        % (call.remote_contact, caller.via(), caller.name, self.domain, call.call_id,
                           call.to_header, call.call_id)) if call.answered else None
            call.next_packet.pop(caller.name, None)

        def resend():
            for call in calls:
                if call.bye and (call.call_id, "BYE") not in self.finals:
                    call.caller.send(call.bye)

        resend()
        self.pump_until(lambda: all(not call.bye or (call.call_id, "BYE") in self.finals for call in calls),
                        resend=resend)
        self.pump(0.3)  # audio still on its way
        for call in calls:
            call.ended = True
            bye = self.finals.get((call.call_id, "BYE"))
            check(bye is not None and bye.status == 200, "%s ended by BYE" % call.call_id)
            for direction in ("up", "down"):
                sent, got = call.sent[direction], call.received[direction]
                check(sent > 0 and got >= ENOUGH * sent,
                      "%s audio %s: %d of %d packets" % (call.call_id, direction, got, sent))

    def outage(self):
        self.outage_at = time.monotonic()
        result = subprocess.run(self.config["outage"], shell=True, check=False)
        return check(result.returncode == 0, "server %d stopped, its buckets handed to the others" %
                     self.config["stopped"])


def pair_across(callers, callees):
    """Each caller with a callee of another server; a callee taken leaves the
    callees list, so that each phone is in one pair at most."""
    pairs = []
    for caller in callers:
        for callee in callees:
            if callee is not caller and callee.server != caller.server:
                pairs.append((caller, callee))
                callees.remove(callee)
                break
    return pairs


def main():
    with open(sys.argv[1], encoding="utf-8") as file:
        config = json.load(file)
    fleet = Fleet(config)
    phones = fleet.phones
    stopped = config["stopped"]
    servers = len(config["servers"])

    print("fleet: every user registers", flush=True)
    fleet.register(phones, "1")
    fleet.pump(0.2)
    fleet.locate(phones, "1")
    spread = [sum(1 for p in phones if p.server == s) for s in range(servers)]
    check(all(count > 0 for count in spread), "users per server: %s" % spread)
    if failures:
        return 1

    # Long calls between two servers that stay up, running through the outage.
    survivors = [p for p in phones if p.server is not None and p.server != stopped]
    long_pairs = pair_across([p for p in survivors if p.server == 0][:2],
                             [p for p in survivors if p.server != 0])
    busy = {p.name for pair in long_pairs for p in pair}
    print("fleet: %d long calls across servers" % len(long_pairs), flush=True)
    long_calls = fleet.start_calls(long_pairs, "long")
    check(len(long_calls) >= 1, "a long call between two servers that stay up")

    print("fleet: calls with audio between users of different servers", flush=True)
    free = [p for p in phones if p.name not in busy]
    pairs = pair_across(free[0::2], free[1::2])[:10]
    check(len(pairs) >= 5, "%d calls across servers" % len(pairs))
    calls = fleet.start_calls(pairs, "one")
    fleet.pump(CALL_SECONDS)
    fleet.end_calls(calls)

    print("fleet: server %d is stopped" % stopped, flush=True)
    fleet.outage()
    fleet.pump(1.0)
    moved = [p for p in phones if p.server == stopped]
    untouched = [p for p in phones if p.server != stopped and p.name not in busy]
    print("fleet: its %d users register again" % len(moved), flush=True)
    fleet.register(moved, "2")
    fleet.pump(0.2)
    fleet.locate(moved, "2")
    check(all(p.server is not None and p.server != stopped for p in moved),
          "the moved users are on the servers that run")

    print("fleet: the moved users call and are called by untouched users", flush=True)
    # Half of them call, the other half are called: untouched users take
    # calls through the routes they had before the outage. A user of the
    # other server may be short, so calls go in turns until every moved
    # user has had one.
    waiting = list(moved)
    for turn in range(len(moved)):
        pool = list(untouched)
        half = len(waiting) // 2
        pairs = pair_across(waiting[:half], pool)
        pairs += [(u, m) for m, u in pair_across(waiting[half:], pool)]
        if not pairs:
            break
        calls = fleet.start_calls(pairs, "two%d" % turn)
        fleet.pump(CALL_SECONDS)
        fleet.end_calls(calls)
        waiting = [m for m in waiting if all(m is not a and m is not b for a, b in pairs)]
        if not waiting:
            break
    check(not waiting, "every moved user called or was called (%d left)" % len(waiting))

    fleet.end_calls(long_calls)
    for call in long_calls:
        for direction in ("up", "down"):
            check(call.received_after[direction] > 0, "%s audio %s went on after the outage: %d packets" %
                  (call.call_id, direction, call.received_after[direction]))

    passed = "%d failed" % len(failures)
    print("fleet: " + ("all checks held" if not failures else passed), flush=True)
    return 0 if not failures else 1


if __name__ == "__main__":
    sys.exit(main())
