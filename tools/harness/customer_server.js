// The customer's web server for tests: Node's own HTTP parser, so a
// malformed request shows up as a client error instead of passing.
//
//   node customer_server.js PORT RECORD_FILE MODE_FILE
//
// Every request is appended to RECORD_FILE as one JSON line: method, url,
// httpVersion, rawHeaders (names and values in order, as sent) and the body
// bytes (latin1). Parser errors are recorded as {"clientError": ...}.
// MODE_FILE holds the answer for the next connection:
//   200 | 403 | 500 ...  a status line, a few headers and a short body
//   garbage              a first line that is not HTTP
//   close                close the connection without a word
//   silent               read the request, never answer
//   slow[:MS]            the usual 200 answer, MS ms late (3000)
//   trickle[:MS]         "HTTP/1.1 200 OK" one byte every MS ms (1000)
//   megabytes            4 MiB without a line end
// With GW_TLS_CERT and GW_TLS_KEY (PEM files) in the environment it serves
// HTTPS instead (GW_TLS_MAX and GW_TLS_MIN: the highest and lowest TLS
// version, e.g. "TLSv1", "TLSv1.3"), adds to each request the session's
// tlsVersion and the servername the client sent (false: no SNI), and
// records failed handshakes as {"tlsClientError": ...}.
'use strict';
const fs = require('fs');
const http = require('http');
const https = require('https');

const [port, recordFile, modeFile] = process.argv.slice(2);

function mode() {
    try {
        return fs.readFileSync(modeFile, 'latin1').trim() || '200';
    } catch (e) {
        return '200';
    }
}

function record(entry) {
    fs.appendFileSync(recordFile, JSON.stringify(entry) + '\n');
}

const reasons = {200: 'OK', 403: 'Forbidden', 500: 'Internal Server Error'};

function tlsOptions() {
    if (!process.env.GW_TLS_CERT) return null;
    const o = {cert: fs.readFileSync(process.env.GW_TLS_CERT), key: fs.readFileSync(process.env.GW_TLS_KEY)};
    if (process.env.GW_TLS_MAX) {
        o.minVersion = 'TLSv1';
        o.maxVersion = process.env.GW_TLS_MAX;
        o.ciphers = 'DEFAULT@SECLEVEL=0';
    }
    if (process.env.GW_TLS_MIN) o.minVersion = process.env.GW_TLS_MIN;
    return o;
}

const tls = tlsOptions();
const handler = (req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
        const body = Buffer.concat(chunks);
        const entry = {method: req.method, url: req.url, httpVersion: req.httpVersion, rawHeaders: req.rawHeaders,
                       body: body.toString('latin1'), bodyLength: body.length};
        if (tls) {
            entry.tlsVersion = req.socket.getProtocol();
            entry.servername = req.socket.servername;
        }
        record(entry);
        const m = req.socket.testMode;
        const sock = req.socket;
        if (m === 'silent') return;
        if (m === 'close') return sock.destroy();
        if (m === 'garbage') {
            sock.end('Welcome to my server\r\n\r\n');
            return;
        }
        if (m === 'megabytes') {
            sock.end(Buffer.alloc(4 * 1024 * 1024, 'A'));
            return;
        }
        if (m.startsWith('trickle')) {
            const every = Number(m.split(':')[1] || 1000);
            const text = Buffer.from('HTTP/1.1 200 OK\r\n\r\n', 'latin1');
            let i = 0;
            const next = () => {
                if (sock.destroyed || i >= text.length) return sock.end();
                sock.write(text.subarray(i, i + 1));
                i += 1;
                setTimeout(next, every);
            };
            next();
            return;
        }
        const answer = (code) => {
            res.writeHead(code, reasons[code] || 'Status', {'Content-Type': 'text/plain'});
            res.end('answer ' + code + '\n');
        };
        if (m.startsWith('slow')) {
            setTimeout(() => answer(200), Number(m.split(':')[1] || 3000));
            return;
        }
        answer(Number(m) || 200);
    });
};
const server = tls ? https.createServer(tls, handler) : http.createServer(handler);
const connectionEvent = tls ? 'secureConnection' : 'connection';
if (tls) {
    server.on('tlsClientError', (err) => record({tlsClientError: String(err && (err.code || err.message) || err)}));
}

server.on(connectionEvent, (sock) => {
    sock.testMode = mode();
    sock.on('error', () => {});
});

server.on('clientError', (err, sock) => {
    // The client closes once it has the status line: not a parse error.
    if (err && (err.code === 'ECONNRESET' || err.code === 'EPIPE')) return sock.destroy();
    record({clientError: String(err && err.code || err), rawPacket: err && err.rawPacket ? err.rawPacket.toString('latin1') : ''});
    sock.destroy();
});

server.keepAliveTimeout = 0;
server.listen(Number(port), '127.0.0.1', () => {
    fs.writeFileSync(recordFile + '.ready', String(process.pid));
});
