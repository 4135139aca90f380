#!/usr/bin/env python3
"""A scripted web application for the end-to-end tests: the peer of kivd's outgoing HTTP connectors.

Run as `python3 http_app.py PORT LOG [SCRIPT] [OPTION...]`. It listens on 127.0.0.1:PORT (HTTP/1.1,
keep-alive, one thread per connection), appends one JSON line per event to LOG (flushed at once),
and answers every request with the next reply its script names. Every run is bounded (life:SECS).

Options:
  life:SECS        exit after SECS seconds (120 by default)
  reply:ANSWER     a reply appended to the script (the SCRIPT file's lines come first); repeatable

SCRIPT is a file of replies, one ANSWER a line ('#' starts a comment line). It is read again whenever
it changes (write it whole and rename it into place); the replies then start from its first line.
Replies go out in order; a reply with path=P is only used for requests whose path is P, and is
taken before the replies without a path. When the replies of a kind run out, the last one is
repeated; with no reply at all, every request gets 200 with the body "OK".

ANSWER: words separated by blanks, values URI-encoded (%20 for a blank):
  NNN              the status (200 unless given)
  reason=TEXT      the reason phrase ("OK", "Not Found", ... unless given)
  body=TEXT        the body ("" unless given)
  header=NAME:VAL  one more header field of the reply (repeatable)
  path=P           only for requests to path P (the target without its query)
  chunked[=N]      the body in chunks of N bytes (4 unless given), Transfer-Encoding: chunked
  nolength         no Content-Length: the body, then the connection closes
  close            Connection: close, and the connection closes after the reply
  continue[=N]     N (1 unless given) "100 Continue" replies before the final one
  delay=MS         the reply starts MS milliseconds after the request was read
  slow=MS          the reply is written one byte at a time, MS milliseconds apart
  silent           never answer: the connection is held until the client closes it (or life ends)
  drop             close the connection without a reply
  reasonsize=N     a reason phrase of N bytes ('r'), for a long status line
  fields=N         N more header fields "X-Pad-<i>: v"
  fieldsize=N      one more header field "X-Big: " with a value of N bytes ('h')
  bodysize=N       a body of N bytes ('b') instead of body=
  raw=BYTES        these bytes are the whole reply (no other word is used but delay, slow, close)

LOG lines (keys in this order; strings as JSON, bytes of request parts as Latin-1 characters):
  {"event":"accept","conn":C}
  {"event":"request","conn":C,"n":N,"method":M,"target":T,"path":P,"query":Q,"version":V,
   "headers":[[NAME,VALUE],...],"chunked":B,"body":BODY,"status":S}
      every request as read, before its reply: names and values as sent (case and order kept),
      the body decoded when it came chunked; S is the status of the reply it gets (0: none)
  {"event":"close","conn":C}     the connection ended (either side)
C counts the connections accepted (1, 2, ...), N the requests over all connections.
"""

import json
import os
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

REASONS = {100: 'Continue', 200: 'OK', 201: 'Created', 202: 'Accepted', 204: 'No Content',
           400: 'Bad Request', 401: 'Unauthorized', 403: 'Forbidden', 404: 'Not Found',
           500: 'Internal Server Error', 501: 'Not Implemented', 502: 'Bad Gateway',
           503: 'Service Unavailable'}


def parse_answer(text):
    """One reply of the script as a dict."""
    answer = {'status': 200, 'headers': [], 'body': b'', 'continue': 0, 'chunk': 0}
    for word in text.split():
        name, eq, value = word.partition('=')
        raw = urllib.parse.unquote_to_bytes(value)
        if name.isdigit() and not eq:
            answer['status'] = int(name)
        elif name == 'header':
            answer['headers'].append(raw.decode('latin-1'))
        elif name in ('body', 'raw'):
            answer[name] = raw
        elif name in ('reason', 'path'):
            answer[name] = raw.decode('latin-1')
        elif name == 'chunked':
            answer['chunk'] = int(value) if eq else 4
        elif name == 'continue':
            answer['continue'] = int(value) if eq else 1
        elif name in ('nolength', 'close', 'silent', 'drop'):
            answer[name] = True
        elif name in ('delay', 'slow', 'reasonsize', 'fields', 'fieldsize', 'bodysize'):
            answer[name] = int(value)
        else:
            raise ValueError('unknown word in a reply: ' + word)
    if 'bodysize' in answer:
        answer['body'] = b'b' * answer['bodysize']
    return answer


class Script:
    """The replies in order, read again from the script file when it changes."""

    def __init__(self, path, extra):
        self.path, self.extra, self.stamp = path, extra, None
        self.lock = threading.Lock()
        self.load()

    def load(self):
        lines = []
        if self.path:
            try:
                st = os.stat(self.path)
                self.stamp = (st.st_mtime_ns, st.st_size, st.st_ino)
                with open(self.path, encoding='latin-1') as f:
                    lines = [l.strip() for l in f]
            except FileNotFoundError:
                self.stamp = None
        answers = [parse_answer(l) for l in lines + self.extra if l and not l.startswith('#')]
        self.by_path, self.plain = {}, []
        for s in answers:
            (self.by_path.setdefault(s['path'], []) if 'path' in s else self.plain).append(s)
        self.used = {}

    def next(self, path):
        with self.lock:
            if self.path:
                try:
                    st = os.stat(self.path)
                    stamp = (st.st_mtime_ns, st.st_size, st.st_ino)
                except FileNotFoundError:
                    stamp = None
                if stamp != self.stamp:
                    self.load()
            key, replies = (path, self.by_path[path]) if path in self.by_path else (None, self.plain)
            if not replies:
                return parse_answer('200 body=OK')
            n = self.used.get(key, 0)
            self.used[key] = n + 1
            return replies[min(n, len(replies) - 1)]


class Log:
    def __init__(self, path):
        self.file = open(path, 'a', encoding='ascii')
        self.lock = threading.Lock()
        self.conns = 0
        self.requests = 0

    def write(self, record):
        with self.lock:
            self.file.write(json.dumps(record, ensure_ascii=True, separators=(',', ':')) + '\n')
            self.file.flush()

    def count(self, what):
        with self.lock:
            setattr(self, what, getattr(self, what) + 1)
            return getattr(self, what)


class Handler(BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    server_version = 'http_app'

    def log_message(self, *args):
        pass

    def setup(self):
        super().setup()
        self.conn = self.server.log.count('conns')
        self.server.log.write({'event': 'accept', 'conn': self.conn})

    def finish(self):
        try:
            super().finish()
        finally:
            self.server.log.write({'event': 'close', 'conn': self.conn})

    def handle_expect_100(self):
        return True  # a 100 Continue goes out only when the script says so

    def read_body(self):
        if self.headers.get('Transfer-Encoding', '').lower() == 'chunked':
            body = b''
            while True:
                size = int(self.rfile.readline().split(b';')[0].strip() or b'0', 16)
                if size == 0:
                    while self.rfile.readline() not in (b'\r\n', b'\n', b''):
                        pass
                    return body, True
                body += self.rfile.read(size)
                self.rfile.readline()
        length = int(self.headers.get('Content-Length', '0') or '0')
        return (self.rfile.read(length) if length > 0 else b''), False

    def reply_bytes(self, answer):
        if 'raw' in answer:
            return answer['raw']
        status = answer['status']
        reason = answer.get('reason', REASONS.get(status, 'Status'))
        if 'reasonsize' in answer:
            reason = 'r' * answer['reasonsize']
        head = ['HTTP/1.1 %d %s' % (status, reason)]
        head += answer['headers']
        head += ['X-Pad-%d: v' % i for i in range(answer.get('fields', 0))]
        if 'fieldsize' in answer:
            head.append('X-Big: ' + 'h' * answer['fieldsize'])
        body = b'' if self.command == 'HEAD' else answer['body']
        if answer.get('close') or answer.get('nolength'):
            head.append('Connection: close')
        if answer.get('nolength'):
            payload = body
        elif answer['chunk'] > 0:
            head.append('Transfer-Encoding: chunked')
            step = answer['chunk']
            payload = b''.join(b'%x\r\n%s\r\n' % (len(body[i:i + step]), body[i:i + step])
                               for i in range(0, len(body), step)) + b'0\r\n\r\n'
        else:
            head.append('Content-Length: %d' % len(answer['body']))
            payload = body
        return ('\r\n'.join(head) + '\r\n\r\n').encode('latin-1') + payload

    def send(self, data, slow):
        if slow > 0:
            for i in range(len(data)):
                self.wfile.write(data[i:i + 1])
                self.wfile.flush()
                time.sleep(slow / 1000.0)
        else:
            self.wfile.write(data)
            self.wfile.flush()

    def hold(self):
        """Silence: wait for the client's close, reading and dropping what it sends."""
        self.connection.settimeout(0.2)
        while True:
            try:
                if not self.connection.recv(65536):
                    return
            except TimeoutError:
                continue
            except OSError:
                return

    def handle_request(self):
        body, chunked = self.read_body()
        target = self.path
        path, _, query = target.partition('?')
        answer = self.server.script.next(path)
        quiet = answer.get('silent') or answer.get('drop')
        self.server.log.write({
            'event': 'request', 'conn': self.conn, 'n': self.server.log.count('requests'),
            'method': self.command, 'target': target, 'path': path, 'query': query,
            'version': self.request_version,
            'headers': [[k, v] for k, v in self.headers.items()],
            'chunked': chunked, 'body': body.decode('latin-1'),
            'status': 0 if quiet or 'raw' in answer else answer['status']})
        if answer.get('delay'):
            time.sleep(answer['delay'] / 1000.0)
        if answer.get('silent'):
            self.hold()
            self.close_connection = True
            return
        if answer.get('drop'):
            self.close_connection = True
            return
        slow = answer.get('slow', 0)
        for _ in range(answer['continue']):
            self.send(b'HTTP/1.1 100 Continue\r\n\r\n', slow)
        self.send(self.reply_bytes(answer), slow)
        if answer.get('close') or answer.get('nolength'):
            self.close_connection = True

    def __getattr__(self, name):
        if name.startswith('do_'):
            return self.handle_request
        raise AttributeError(name)


def main(argv):
    if len(argv) < 3:
        sys.stderr.write('usage: http_app.py PORT LOG [SCRIPT] [life:SECS] [reply:ANSWER]...\n')
        return 1
    port, log = int(argv[1]), argv[2]
    script, extra, life = None, [], 120
    for arg in argv[3:]:
        if arg.startswith('life:'):
            life = int(arg[5:])
        elif arg.startswith('reply:'):
            extra.append(arg[6:])
        else:
            script = arg
    server = ThreadingHTTPServer(('127.0.0.1', port), Handler)
    server.daemon_threads = True
    server.log = Log(log)
    server.script = Script(script, extra)
    threading.Timer(life, lambda: os._exit(0)).start()
    sys.stdout.write('listening port=%d\n' % port)
    sys.stdout.flush()
    server.serve_forever()
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
