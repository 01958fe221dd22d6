// The customer's raw TCP listener behind TLS (Node's tls module), for tests.
//
//   GW_TLS_CERT=... GW_TLS_KEY=... node customer_tls_tcp.js PORT RECORD_FILE MODE_FILE
//
// Reads the header block up to the empty line, then Data-Length bytes, and
// appends {"raw", "dataLength", "head", "data"} (latin1) to RECORD_FILE as a
// JSON line, like customer_tcp.py. MODE_FILE holds the answer text ("OK",
// "NO"); "close" closes without a word. Failed handshakes are recorded as
// {"tlsClientError": ...}.
'use strict';
const fs = require('fs');
const tls = require('tls');

const [port, recordFile, modeFile] = process.argv.slice(2);

function mode() {
    try {
        return fs.readFileSync(modeFile, 'latin1').trim() || 'OK';
    } catch (e) {
        return 'OK';
    }
}

function record(entry) {
    fs.appendFileSync(recordFile, JSON.stringify(entry) + '\n');
}

const server = tls.createServer(
    {cert: fs.readFileSync(process.env.GW_TLS_CERT), key: fs.readFileSync(process.env.GW_TLS_KEY)}, (sock) => {
        const m = mode();
        let data = Buffer.alloc(0);
        let done = false;
        sock.on('error', () => {});
        sock.on('data', (chunk) => {
            if (done) return;
            data = Buffer.concat([data, chunk]);
            const end = data.indexOf('\r\n\r\n');
            if (end < 0) return;
            const head = data.subarray(0, end).toString('latin1');
            const match = /^Data-Length: (\d+)$/m.exec(head);
            const length = match ? Number(match[1]) : 0;
            const rest = data.subarray(end + 4);
            if (rest.length < length) return;
            done = true;
            record({raw: data.toString('latin1'), dataLength: length, head, data: rest.toString('latin1')});
            if (m === 'close') return sock.destroy();
            sock.end(Buffer.from(m, 'latin1'));
        });
    });
server.on('tlsClientError', (err) => record({tlsClientError: String(err && (err.code || err.message) || err)}));
server.listen(Number(port), '127.0.0.1', () => {
    fs.writeFileSync(recordFile + '.ready', String(process.pid));
});
