"""Loopback HTTP(S) server playing the management server and storage in tests.

    http_server.py --script FILE --log FILE [--defaults FILE] [--cert CERT --key KEY]

Prints its port on the first line of standard output. Replies come from the
script (a JSON list of {"method", "path", "status", "headers", "body",
"action"}), consumed in order per method and path. When none is left for a
request, the first matching entry of the defaults (a list of the same form,
never consumed) answers it; without one the reply is 200 "ok". A reply header
"Connection: close" closes the connection after the reply. Actions: "drop"
(close without a reply), "stall_before" (never answer), "stall_after" (send the head, then nothing), "endless" (an endless
chunked body), "huge_length" (Content-Length 10^12), "garbage" (a garbage
status line), "big_headers" (10 MB of headers), "reset" (read the first MiB
of the body, then reset the connection), "chunked" (the body in chunks of
"chunk" bytes, 4096 unless given, without Content-Length), "check_md5" (storage's
integrity check: the reply is 400 "BadDigest" when the request carries a
Content-MD5 that is not the Base64 of its body's MD5, else the entry's own;
a request without one is not checked). An entry may match
by "path_prefix" instead of "path". "hold": NAME keeps the reply back (the
request is logged) until the test releases NAME (the file NAME appears in the
--release-dir folder). "generate" makes the body: "upload_url" gives a fresh
storage address per request, ["http://HOST:PORT/storage/FILENAME/N"] (FILENAME
the request's "filename" header, "object" without one; N counts from 1);
"upload_urls" answers an image address request with {"urls": [{"sha256",
"md5", "url": ".../storage/memscans/SHA256.mem"}, ...]}, one per entry of the
request's JSON array that has a "sha256". Every request is logged as
one JSON line: connection id, ALPN, method, target, HTTP version, headers in
wire order, body in base64, the sizes of a chunked body's chunks and the
arrival time ("time", seconds on the monotonic clock, CLOCK_MONOTONIC, taken
when the request line has been read).

S3 mode (--s3-access-key KEY --s3-secret-key SECRET): every request must be
signed with AWS Signature Version 4 for those keys. The body is hashed as it
arrives and logged as "sha256" and "size" instead of "body" (a body of
hundreds of MiB would make a log line of hundreds of MB). The check rebuilds
the request from the raw target, the values of the SignedHeaders as received
and x-amz-date, and recomputes the signature with botocore's S3SigV4Auth, then
compares x-amz-content-sha256 with the body's SHA-256 (UNSIGNED-PAYLOAD is not
compared). A failure answers S3's XML error and ignores the script: 403
InvalidAccessKeyId, 403 SignatureDoesNotMatch, 400 XAmzContentSHA256Mismatch,
400 AuthorizationHeaderMalformed, 403 AccessDenied (no Authorization). The
outcome is logged as "s3_check" ("ok" or the error code). A request that
passes gets the script's reply as in the normal mode.
"""

import argparse
import base64
import hashlib
import hmac
import itertools
import json
import os
import socket
import ssl
import struct
import sys
import threading
import time
import urllib.parse
from xml.sax.saxutils import escape as xml_escape
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

_conn_ids = itertools.count(1)
_lock = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def setup(self):
        super().setup()
        self.conn_id = next(_conn_ids)

    def parse_request(self):
        self.arrived = time.monotonic()
        return super().parse_request()

    def log_message(self, fmt, *args):
        pass

    def _read_body(self):
        chunks = []
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            body = b""
            while True:
                line = self.rfile.readline()
                size = int(line.split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    break
                chunks.append(size)
                body += self.rfile.read(size)
                self.rfile.readline()
            return body, chunks
        length = int(self.headers.get("Content-Length") or 0)
        return (self.rfile.read(length) if length else b""), chunks

    def _read_body_hashed(self):
        """The body's SHA-256 (hex), size and chunk sizes, read piece by piece."""
        digest = hashlib.sha256()
        size = 0
        chunks = []
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            while True:
                line = self.rfile.readline()
                length = int(line.split(b";")[0].strip() or b"0", 16)
                if length == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    break
                chunks.append(length)
                data = self.rfile.read(length)
                digest.update(data)
                size += len(data)
                self.rfile.readline()
            return digest.hexdigest(), size, chunks
        remaining = int(self.headers.get("Content-Length") or 0)
        while remaining > 0:
            data = self.rfile.read(min(remaining, 1 << 20))
            if not data:
                break
            digest.update(data)
            size += len(data)
            remaining -= len(data)
        return digest.hexdigest(), size, chunks

    def _s3_check(self, body_sha256):
        """None when the request is signed right, else (status, code, message, extra elements)."""
        from botocore.auth import S3SigV4Auth
        from botocore.awsrequest import AWSRequest
        from botocore.credentials import Credentials

        authorization = self.headers.get("Authorization")
        if authorization is None:
            return 403, "AccessDenied", "Access Denied", {}
        malformed = (400, "AuthorizationHeaderMalformed", "The authorization header is malformed", {})
        prefix = "AWS4-HMAC-SHA256 "
        if not authorization.startswith(prefix):
            return malformed
        fields = {}
        for part in authorization[len(prefix):].split(","):
            name, _, value = part.strip().partition("=")
            fields[name] = value
        if set(fields) != {"Credential", "SignedHeaders", "Signature"}:
            return malformed
        scope = fields["Credential"].split("/")
        if len(scope) != 5 or scope[3] != "s3" or scope[4] != "aws4_request":
            return malformed
        access_key, date, region = scope[0], scope[1], scope[2]
        if access_key != self.server.s3_keys[0]:
            return (403, "InvalidAccessKeyId",
                    "The AWS Access Key Id you provided does not exist in our records.", {})
        amz_date = self.headers.get("x-amz-date", "")
        headers = {}
        for name in fields["SignedHeaders"].split(";"):
            values = self.headers.get_all(name)
            if values is None:
                return malformed
            headers[name] = ",".join(values)
        target = self.requestline.split(" ")[1]
        request = AWSRequest(method=self.command, url="https://" + self.headers.get("Host", "") + target,
                             headers=headers)
        request.context["timestamp"] = amz_date
        auth = S3SigV4Auth(Credentials(access_key, self.server.s3_keys[1]), "s3", region)
        canonical = auth.canonical_request(request)
        to_sign = auth.string_to_sign(request, canonical)
        expected = auth.signature(to_sign, request)
        if date != amz_date[:8] or not hmac.compare_digest(expected, fields["Signature"]):
            return (403, "SignatureDoesNotMatch",
                    "The request signature we calculated does not match the signature you provided. "
                    "Check your key and signing method.",
                    {"StringToSign": to_sign, "CanonicalRequest": canonical})
        claimed = self.headers.get("x-amz-content-sha256")
        if claimed != "UNSIGNED-PAYLOAD" and claimed != body_sha256:
            return (400, "XAmzContentSHA256Mismatch",
                    "The provided 'x-amz-content-sha256' header does not match what was computed.",
                    {"ClientComputedContentSHA256": claimed or "", "S3ComputedContentSHA256": body_sha256})
        return None

    def _s3_error(self, status, code, message, extra):
        parts = ["<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>", xml_escape(code),
                 "</Code><Message>", xml_escape(message), "</Message>"]
        for name, value in extra.items():
            parts += ["<", name, ">", xml_escape(value), "</", name, ">"]
        parts.append("<RequestId>0</RequestId></Error>")
        data = "".join(parts).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/xml")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def _log(self, body, chunks, hashed=None):
        alpn = None
        if isinstance(self.connection, ssl.SSLSocket):
            alpn = self.connection.selected_alpn_protocol()
        entry = {
            "conn": self.conn_id,
            "alpn": alpn,
            "method": self.command,
            # As received: the handler's path has a leading "//" collapsed.
            "target": self.requestline.split(" ")[1] if self.requestline.count(" ") >= 2 else self.path,
            "version": self.request_version,
            "headers": [[k, v] for k, v in self.headers.raw_items()],
            "chunks": chunks,
            "time": self.arrived,
        }
        if hashed is None:
            entry["body"] = base64.b64encode(body).decode()
        else:
            entry.update(hashed)
        with _lock:
            with open(self.server.log_path, "a") as f:
                f.write(json.dumps(entry) + "\n")

    def _next_reply(self):
        with _lock:
            for i, r in enumerate(self.server.script):
                if self._matches(r):
                    return self.server.script.pop(i)
            for r in self.server.defaults:
                if self._matches(r):
                    return r
        return {}

    def _matches(self, reply):
        if reply.get("method", self.command) != self.command:
            return False
        if "path_prefix" in reply:
            return self.path.startswith(reply["path_prefix"])
        return reply.get("path", self.path) == self.path

    def _md5_matches(self, body):
        sent = self.headers.get("Content-MD5")
        return sent is None or sent == base64.b64encode(hashlib.md5(body).digest()).decode()

    def _hold(self, name):
        release = os.path.join(self.server.release_dir or "", name)
        deadline = time.monotonic() + 3600
        while not os.path.exists(release) and time.monotonic() < deadline:
            time.sleep(0.01)

    def _generated(self, kind, body):
        host, port = self.server.server_address[:2]
        base = "http://%s:%d/storage/" % (host, port)
        if kind == "upload_url":
            with _lock:
                self.server.generated += 1
                number = self.server.generated
            name = self.headers.get("filename") or "object"
            return json.dumps([base + urllib.parse.quote(name, safe="") + "/" + str(number)]).encode()
        if kind == "upload_urls":
            try:
                asked = json.loads(body)
            except ValueError:
                asked = []
            urls = []
            for entry in asked if isinstance(asked, list) else []:
                if isinstance(entry, dict) and isinstance(entry.get("sha256"), str):
                    urls.append({"sha256": entry["sha256"], "md5": entry.get("md5"),
                                 "url": base + "memscans/" + entry["sha256"] + ".mem"})
            return json.dumps({"urls": urls}).encode()
        raise ValueError("unknown generator " + kind)

    def handle_one_request(self):
        try:
            super().handle_one_request()
        except (ConnectionError, ssl.SSLError, ValueError):
            self.close_connection = True

    def _serve(self):
        if self.command == "CONNECT":
            self._log(b"", [])
            self.send_response(405)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        reply = self._next_reply()
        action = reply.get("action")
        if action == "reset":
            # Read the first MiB of the body, then abort the connection (RST).
            length = int(self.headers.get("Content-Length") or 0)
            got = self.rfile.read(min(length, 1 << 20))
            self._log(got, [])
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.close_connection = True
            self.connection.close()
            return
        if self.server.s3_keys is not None:
            body_sha256, size, chunks = self._read_body_hashed()
            failure = self._s3_check(body_sha256)
            self._log(None, chunks, {"sha256": body_sha256, "size": size,
                                     "s3_check": failure[1] if failure else "ok"})
            if failure is not None:
                self._s3_error(*failure)
                return
            body = b""
        else:
            body, chunks = self._read_body()
            self._log(body, chunks)
        if "hold" in reply:
            self._hold(reply["hold"])
        if action == "drop":
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        if action == "stall_before":
            time.sleep(3600)
            return
        if action == "garbage":
            self.wfile.write(b"GARBAGE\r\n\r\n")
            self.close_connection = True
            return
        status = reply.get("status", 200)
        payload = reply.get("body", "ok")
        if action == "check_md5" and not self._md5_matches(body):
            reply = {}
            status, payload = 400, "BadDigest"
        data = base64.b64decode(reply["body_b64"]) if "body_b64" in reply else payload.encode()
        if "generate" in reply:
            data = self._generated(reply["generate"], body)
        self.send_response(status)
        for k, v in reply.get("headers", {}).items():
            self.send_header(k, v)
        if action == "big_headers":
            for i in range(10 * 1024):
                self.send_header("X-Filler-%d" % i, "x" * 1000)
        if action == "endless":
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            chunk = b"x" * 65536
            try:
                while True:
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(chunk), chunk))
            except (ConnectionError, ssl.SSLError):
                self.close_connection = True
            return
        if action == "huge_length":
            self.send_header("Content-Length", str(10**12))
            self.end_headers()
            self.wfile.write(b"x" * 1024)
            time.sleep(3600)
            return
        if action == "chunked":
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            step = reply.get("chunk", 4096)
            for start in range(0, len(data), step):
                piece = data[start:start + step]
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            self.wfile.write(b"0\r\n\r\n")
            return
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if action == "stall_after":
            self.wfile.flush()
            time.sleep(3600)
            return
        self.wfile.write(data)

    do_GET = do_PUT = do_POST = do_CONNECT = do_DELETE = do_HEAD = _serve


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--script")
    ap.add_argument("--defaults")
    ap.add_argument("--log", required=True)
    ap.add_argument("--cert")
    ap.add_argument("--key")
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--release-dir")
    ap.add_argument("--s3-access-key")
    ap.add_argument("--s3-secret-key")
    args = ap.parse_args()
    server = ThreadingHTTPServer((args.host, 0), Handler)
    server.daemon_threads = True
    server.log_path = args.log
    server.release_dir = args.release_dir
    server.generated = 0
    server.s3_keys = None
    if args.s3_access_key is not None:
        server.s3_keys = (args.s3_access_key, args.s3_secret_key or "")
    server.script = json.load(open(args.script)) if args.script else []
    server.defaults = json.load(open(args.defaults)) if args.defaults else []
    if args.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
        ctx.set_alpn_protocols(["http/1.1"])
        server.socket = ctx.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    print(server.server_address[1], flush=True)
    threading.Thread(target=_end_with_parent, args=(os.getppid(),), daemon=True).start()
    server.serve_forever()


def _end_with_parent(parent):
    # A test process that dies without stopping its server (an abort) must
    # not leave it running: it holds the test runner's output pipes, and the
    # runner would wait for them until its time-out.
    while os.getppid() == parent:
        time.sleep(0.5)
    os._exit(0)


if __name__ == "__main__":
    main()
