#!/usr/bin/python3
# A name server for the test rig's network namespace: answers one name with
# one A record and NXDOMAIN for every other name (a record type the name does
# not have gets an empty answer). Each query goes to the log as
# "<type> <name>" on a line of its own. Prints "ready" once it listens.
# Usage: dns_responder.py <address to listen on> <name> <IPv4 address> <log file>
import socket
import struct
import sys

listen, known, address, log_path = sys.argv[1:5]
known = known.rstrip(".").lower()
sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
sock.bind((listen, 53))
log = open(log_path, "a", buffering=1)
print("ready", flush=True)
while True:
    query, peer = sock.recvfrom(4096)
    try:
        ident, flags, qdcount = struct.unpack("!HHH", query[:6])
        labels, at = [], 12
        while query[at]:
            labels.append(query[at + 1:at + 1 + query[at]].decode("ascii", "replace"))
            at += 1 + query[at]
        qtype, qclass = struct.unpack("!HH", query[at + 1:at + 5])
        question = query[12:at + 5]
    except (IndexError, struct.error):
        continue  # not a query: no answer
    name = ".".join(labels).lower()
    log.write("%s %s\n" % ({1: "A", 28: "AAAA"}.get(qtype, str(qtype)), name))
    answer = b""
    if name == known and qtype == 1 and qclass == 1:
        answer = b"\xc0\x0c" + struct.pack("!HHIH", 1, 1, 60, 4) + socket.inet_aton(address)
    rcode = 0 if name == known else 3
    # QR, the query's opcode and RD, AA, RA.
    reply_flags = 0x8000 | (flags & 0x7900) | 0x0400 | 0x0080 | rcode
    sock.sendto(struct.pack("!HHHHHH", ident, reply_flags, 1, 1 if answer else 0, 0, 0) + question + answer, peer)
