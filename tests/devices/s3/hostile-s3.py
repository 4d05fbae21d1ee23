#!/usr/bin/python3
# A scripted object-storage server on 127.0.0.1 that does what a real one will
# not: its bucket name picks the misbehaviour. Prints its port, then serves
# until killed. Every request is appended to LOG ("METHOD PATH?QUERY", and
# the body of a batch delete).
#   storm-N     answers 503 SlowDown to the first N requests, then 200
#   endless     lists with IsTruncated and the same continuation token forever
#   repeat      lists a new token each time, but the same keys
#   hostile     lists keys that must never be followed (p/..., elsewhere/...)
#   trunc       GET: the first answer sends half the body and closes
import http.server
import socketserver
import sys
import urllib.parse

LOG = sys.argv[1]
BODY = bytes(range(256)) * 4  # 1,024 bytes
state = {"storm": 0, "trunc": 0}


def listing(keys, truncated, token):
    contents = "".join(
        "<Contents><Key>%s</Key><Size>4</Size><ETag>&quot;x&quot;</ETag>"
        "<LastModified>2024-01-02T03:04:05.000Z</LastModified></Contents>" % urllib.parse.quote(k, safe="/")
        for k in keys)
    return ("<?xml version=\"1.0\"?><ListBucketResult><EncodingType>url</EncodingType>%s"
            "<IsTruncated>%s</IsTruncated>%s</ListBucketResult>" %
            (contents, "true" if truncated else "false",
             "<NextContinuationToken>%s</NextContinuationToken>" % token if token else "")).encode()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, code, body=b"", headers=()):
        self.send_response(code)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        data = self.rfile.read(length) if length else b""
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query, keep_blank_values=True)
        with open(LOG, "a") as log:
            # a batch delete names its keys in the body
            log.write("%s %s %s\n" % (self.command, self.path, data.decode("latin-1") if "delete" in query else ""))
        parts = url.path.split("/", 2)
        bucket = parts[1] if len(parts) > 1 else ""
        key = urllib.parse.unquote(parts[2]) if len(parts) > 2 else ""
        if bucket.startswith("storm-"):
            state["storm"] += 1
            if state["storm"] <= int(bucket[6:]):
                return self.answer(503, b"<Error><Code>SlowDown</Code><Message>Please reduce your request rate.</Message></Error>")
            return self.answer(200, b"", [("ETag", '"abc"')])
        if bucket == "endless" and "list-type" in query:
            return self.answer(200, listing(["p/k%d" % len(query.get("continuation-token", []))], True, "same"))
        if bucket == "repeat" and "list-type" in query:
            token = query.get("continuation-token", ["t0"])[0] + "x"
            return self.answer(200, listing(["p/a", "p/b"], True, token))
        if bucket == "hostile":
            if "list-type" in query:
                prefix = query.get("prefix", [""])[0]
                keys = ["p/../up", "p/a//b", "p/ctl\x01", "p/trail/", "p/ok.txt", "elsewhere/secret", "p/./dot"]
                if query.get("delimiter"):
                    return self.answer(200, listing([k for k in keys if k.startswith(prefix)], False, ""))
                return self.answer(200, listing(keys, False, ""))
            if "uploads" in query:
                return self.answer(200, b"<ListMultipartUploadsResult><IsTruncated>false</IsTruncated>"
                                        b"</ListMultipartUploadsResult>")
            if "delete" in query:
                return self.answer(200, b"<DeleteResult></DeleteResult>")
            return self.answer(404 if key else 200, b"")
        if bucket == "trunc" and self.command == "GET":
            state["trunc"] += 1
            first, last = 0, len(BODY) - 1
            rng = self.headers.get("Range")
            if rng:
                a, b = rng[len("bytes="):].split("-")
                first, last = int(a), int(b) if b else len(BODY) - 1
            body = BODY[first:last + 1]
            self.send_response(206 if rng else 200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            if state["trunc"] == 1 or key == "always":
                self.wfile.write(body[: len(body) // 2])
                self.wfile.flush()
                self.close_connection = True
                return
            self.wfile.write(body)
            return
        return self.answer(200)

    do_GET = do_PUT = do_POST = do_DELETE = do_HEAD = handle_any


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


server = Server(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
