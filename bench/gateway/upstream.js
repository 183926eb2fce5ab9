// A fake OpenAI-dialect upstream in Node: POST /v1/chat/completions reads the
// body and answers a small chat completion. Prints "listening on
// 127.0.0.1:<port>".  node upstream.js
'use strict';
const http = require('http');

// Every answer has an id of its own, as a real upstream's do.
let next = 0;
const tail = JSON.stringify({
  object: 'chat.completion', created: 1, model: 'm',
  choices: [{ index: 0, message: { role: 'assistant', content: 'hi' }, finish_reason: 'stop' }],
  usage: { prompt_tokens: 11, completion_tokens: 2, total_tokens: 13 },
}).slice(1);

const server = http.createServer((req, res) => {
  req.on('data', () => {});
  req.on('end', () => {
    if (req.method !== 'POST' || req.url !== '/v1/chat/completions') {
      res.writeHead(404).end();
      return;
    }
    const answer = `{"id":"chatcmpl-${next++}",${tail}`;
    res.writeHead(200, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(answer) });
    res.end(answer);
  });
});
server.keepAliveTimeout = 120000;
server.listen(0, '127.0.0.1', () => console.log(`listening on 127.0.0.1:${server.address().port}`));
