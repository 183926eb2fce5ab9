// N concurrent chat requests of about one MiB each to one URL: prints the
// wall time of the whole batch, the median and slowest request, and the
// statuses seen.   node big_bodies.js <url> <token> [count] [MiB]
'use strict';
const http = require('http');

const [url, token, countArg, mibArg] = process.argv.slice(2);
const count = Number(countArg || 64);
const size = Math.round(Number(mibArg || 1) * 1024 * 1024);
const text = 'lorem ipsum dolor sit amet, consectetur adipiscing elit. '.repeat(Math.ceil(size / 57)).slice(0, size);
const body = Buffer.from(JSON.stringify({ model: 'm', messages: [{ role: 'user', content: text }] }));
const target = new URL(url);
const agent = new http.Agent({ keepAlive: true, maxSockets: count });

function one() {
  return new Promise((resolve) => {
    const t0 = process.hrtime.bigint();
    const req = http.request(
      {
        host: target.hostname, port: target.port, path: target.pathname, method: 'POST', agent,
        headers: { 'Content-Type': 'application/json', 'Content-Length': body.length, Authorization: `Bearer ${token}` },
      },
      (res) => {
        res.on('data', () => {});
        res.on('end', () => resolve({ status: res.statusCode, ms: Number(process.hrtime.bigint() - t0) / 1e6 }));
      },
    );
    req.on('error', () => resolve({ status: 0, ms: Number(process.hrtime.bigint() - t0) / 1e6 }));
    req.end(body);
  });
}

(async () => {
  const t0 = process.hrtime.bigint();
  const results = await Promise.all(Array.from({ length: count }, one));
  const wall = Number(process.hrtime.bigint() - t0) / 1e6;
  const ms = results.map((r) => r.ms).sort((a, b) => a - b);
  const statuses = {};
  for (const r of results) statuses[r.status] = (statuses[r.status] || 0) + 1;
  console.log(`${count} x ${(body.length / 1048576).toFixed(2)} MiB: wall ${wall.toFixed(0)} ms, ` +
    `p50 ${ms[Math.floor(count / 2)].toFixed(0)} ms, max ${ms[count - 1].toFixed(0)} ms, ` +
    `statuses ${JSON.stringify(statuses)}`);
})();
