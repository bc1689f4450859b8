// A stand-in for the Quorbit desktop app, built on the MCP SDK the way an
// app would build its local API: an McpServer per session behind a stateful
// StreamableHTTPServerTransport with JSON replies at /mcp/<tier>, a bearer
// key, the REST file routes, and the endpoint file in the user's home
// folder. It records what it was asked so that tests can check what
// actually reached the app, and it can be stopped, restarted on another
// port, made to forget its sessions, or told to answer a request badly.
import { createHash, randomUUID } from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';

import { McpServer } from '@modelcontextprotocol/sdk/server/mcp.js';
import { StreamableHTTPServerTransport } from '@modelcontextprotocol/sdk/server/streamableHttp.js';
import { isInitializeRequest } from '@modelcontextprotocol/sdk/types.js';
import { z } from 'zod';

export const APP_NAME = 'quorbit-standin';

// Which app tools each tier offers. The curated tiers are subsets.
export const TIER_TOOLS = {
  small: ['echo', 'list_spaces'],
  large: ['echo', 'list_spaces', 'create_object'],
  full: ['echo', 'list_spaces', 'create_object'],
};
// Tools for tests only, on the full tier: `slow` answers when the test lets
// it, `show_key` misbehaves by putting the key into its reply.
export const FAULT_TOOLS = ['slow', 'show_key'];

export const SPACES = [
  { id: 'sp_home', name: 'Home' },
  { id: 'sp_work', name: 'Work' },
];

export function sha256(bytes) {
  return createHash('sha256').update(bytes).digest('hex');
}

// Escapes every character of `text` as \uXXXX, as a JSON writer may.
export function escapeAll(text) {
  return [...text].map((c) => '\\u' + c.charCodeAt(0).toString(16).padStart(4, '0')).join('');
}

export class StandInApp {
  // home: the user's home folder; key: the API key the app accepts;
  // endpointName: the endpoint file's name in ~/.quorbit/ai-connect;
  // faultTools: offer FAULT_TOOLS on the full tier.
  constructor({ home, key, endpointName = 'endpoint.json', faultTools = true }) {
    this.home = home;
    this.key = key;
    this.faultTools = faultTools;
    this.endpointDir = path.join(home, '.quorbit', 'ai-connect');
    this.endpointPath = path.join(this.endpointDir, endpointName);
    this.server = null;
    this.port = 0;
    this.lastPort = 0;
    this.sessions = new Map(); // id -> { tier, transport, server, initParams }
    this.files = new Map(); // `${space}/${id}` -> file record
    this.uploads = []; // stored uploads
    this.idempotent = new Map(); // Idempotency-Key -> [status, receipt]
    this.log = []; // every HTTP request: { method, url, tier, rpc, sessionId, protocolVersion, auth }
    this.toolCalls = []; // { tier, name, args }
    this.aborted = []; // requests whose connection closed before the reply was sent
    this.overrides = []; // one-shot answers: { match(req, body), status, body, headers }
    this.slowWaiters = [];
    this.slowStarted = 0;
    this.uploadPace = 0; // bytes per second an upload's body is read at; 0: at once
  }

  // Files the REST API serves. A file: { space, id, name?, fileExt?,
  // mediaType, bytes, disposition?, variants?: { [width]: bytes },
  // noObject? (its object lookup fails), stall? (half its content comes
  // at once, the rest when releaseSlow() is called), pace? (its content is
  // sent at this many bytes per second) }.
  addFile(f) {
    this.files.set(`${f.space}/${f.id}`, f);
  }

  // Answers the next request that `match` accepts with this status and
  // body instead of the normal answer. `body` may be a function of the
  // request's log entry (its `rpc` member is the JSON-RPC message).
  answerOnce(match, status, body, headers = {}) {
    this.overrides.push({ match, status, body, headers });
  }

  async start() {
    this.server = http.createServer((req, res) => {
      this.#route(req, res).catch((err) => {
        if (!res.headersSent) {
          res.writeHead(500, { 'content-type': 'application/json' });
          res.end(JSON.stringify({ object: 'error', status: 500, code: 'internal', message: String(err) }));
        } else {
          res.destroy();
        }
      });
    });
    // A restarted app listens on another port, as the real one does.
    for (;;) {
      await new Promise((resolve, reject) => {
        this.server.once('error', reject);
        this.server.listen(0, '127.0.0.1', () => {
          this.server.off('error', reject);
          resolve();
        });
      });
      this.port = this.server.address().port;
      if (this.port !== this.lastPort) break;
      await new Promise((resolve) => this.server.close(resolve));
    }
    this.lastPort = this.port;
    this.writeEndpoint();
  }

  // Stops listening, drops every connection and forgets every session, as
  // a quitting app does. The endpoint file stays unless `removeEndpoint`:
  // an app that crashed leaves it naming a port where nothing listens.
  async stop({ removeEndpoint = false } = {}) {
    if (this.server) {
      const s = this.server;
      this.server = null;
      this.releaseSlow();
      await this.dropSessions();
      s.closeAllConnections();
      await new Promise((resolve) => s.close(resolve));
    }
    if (removeEndpoint) fs.rmSync(this.endpointPath, { force: true });
  }

  async restart() {
    await this.stop();
    await this.start();
  }

  // Forgets every session, as an app does when it expires them.
  async dropSessions() {
    const all = [...this.sessions.values()];
    this.sessions.clear();
    for (const s of all) await s.transport.close();
  }

  // The names of the tools the app offers on `tier`, in listing order.
  tools(tier) {
    return [...TIER_TOOLS[tier], ...(tier === 'full' && this.faultTools ? FAULT_TOOLS : [])];
  }

  liveSessions(tier) {
    return [...this.sessions.entries()].filter(([, s]) => !tier || s.tier === tier).map(([id]) => id);
  }

  // The endpoint file, written as the app writes it: private folders, a
  // private file, replaced in one step so that a reader never sees half.
  writeEndpoint() {
    for (const dir of [path.join(this.home, '.quorbit'), this.endpointDir]) {
      fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
      fs.chmodSync(dir, 0o700);
    }
    const tmp = path.join(this.endpointDir, `.endpoint-${process.pid}-${randomUUID()}.tmp`);
    fs.writeFileSync(tmp, JSON.stringify({ v: 1, port: this.port, pid: process.pid }) + '\n', { mode: 0o600 });
    fs.renameSync(tmp, this.endpointPath);
  }

  // Lets every running `slow` tool call and stalled download finish.
  releaseSlow() {
    const waiters = this.slowWaiters;
    this.slowWaiters = [];
    for (const w of waiters) w();
  }

  async #route(req, res) {
    const url = new URL(req.url, 'http://127.0.0.1');
    const entry = {
      method: req.method,
      url: req.url,
      path: url.pathname,
      sessionId: req.headers['mcp-session-id'],
      protocolVersion: req.headers['mcp-protocol-version'],
      idempotencyKey: req.headers['idempotency-key'],
      auth: req.headers.authorization === `Bearer ${this.key}`,
    };
    this.log.push(entry);
    res.on('close', () => {
      if (!res.writableFinished) this.aborted.push(entry);
    });

    if (!entry.auth) {
      return sendJSON(res, 401, restError(401, 'unauthorized', 'The API key is not valid.'));
    }

    const paced = this.uploadPace > 0 && req.method === 'POST' && url.pathname.startsWith('/v2/');
    const body = await readBody(req, paced ? this.uploadPace : 0);
    if (url.pathname.startsWith('/mcp/') && req.method === 'POST') {
      try {
        entry.rpc = JSON.parse(body.toString('utf8'));
      } catch {
        // left for the transport to refuse
      }
    }
    const override = this.overrides.findIndex((o) => o.match(entry));
    if (override >= 0) {
      const [o] = this.overrides.splice(override, 1);
      const value = typeof o.body === 'function' ? o.body(entry) : o.body;
      const text = typeof value === 'string' ? value : JSON.stringify(value);
      res.writeHead(o.status, { 'content-type': 'application/json', ...o.headers });
      return res.end(text);
    }

    const mcp = url.pathname.match(/^\/mcp\/([a-z]+)$/);
    if (mcp) {
      entry.tier = mcp[1];
      if (!TIER_TOOLS[entry.tier]) return sendJSON(res, 404, restError(404, 'not_found', 'No such route.'));
      return this.#mcp(req, res, entry);
    }
    const rest = url.pathname.match(/^\/v2\/spaces\/([^/]+)\/(objects\/([^/]+)|files\/([^/]+)\/content|files)$/);
    if (rest) {
      const space = decodeURIComponent(rest[1]);
      if (rest[3] !== undefined && req.method === 'GET') return this.#object(res, space, decodeURIComponent(rest[3]));
      if (rest[4] !== undefined && req.method === 'GET') return this.#content(res, space, decodeURIComponent(rest[4]), url);
      if (rest[2] === 'files' && req.method === 'POST') return this.#upload(req, res, space, url, body);
    }
    return sendJSON(res, 404, restError(404, 'not_found', 'No such route.'));
  }

  async #mcp(req, res, entry) {
    const sid = entry.sessionId;
    if (sid) {
      const s = this.sessions.get(sid);
      if (!s || s.tier !== entry.tier) {
        return sendJSON(res, 404, { jsonrpc: '2.0', error: { code: -32001, message: 'Session not found' }, id: null });
      }
      return s.transport.handleRequest(req, res, entry.rpc);
    }
    if (req.method === 'POST' && entry.rpc && isInitializeRequest(entry.rpc)) {
      const server = this.#mcpServer(entry.tier);
      const record = { tier: entry.tier, server, initParams: entry.rpc.params };
      record.transport = new StreamableHTTPServerTransport({
        sessionIdGenerator: () => randomUUID(),
        enableJsonResponse: true,
        onsessioninitialized: (id) => {
          this.sessions.set(id, record);
        },
        onsessionclosed: (id) => {
          this.sessions.delete(id);
        },
      });
      await server.connect(record.transport);
      return record.transport.handleRequest(req, res, entry.rpc);
    }
    return sendJSON(res, 400, {
      jsonrpc: '2.0',
      error: { code: -32000, message: 'Bad Request: no valid session id' },
      id: null,
    });
  }

  #mcpServer(tier) {
    const server = new McpServer({ name: APP_NAME, version: '1.0.0' });
    const tools = new Set(this.tools(tier));
    const record = (name, args) => this.toolCalls.push({ tier, name, args });
    const text = (t) => ({ content: [{ type: 'text', text: t }] });

    server.registerTool(
      'echo',
      { description: 'Repeat a text back', inputSchema: { text: z.string() } },
      async (args) => {
        record('echo', args);
        return text(`echo: ${args.text}`);
      },
    );
    server.registerTool('list_spaces', { description: 'List the spaces' }, async () => {
      record('list_spaces', {});
      return { content: [{ type: 'text', text: JSON.stringify(SPACES) }], structuredContent: { spaces: SPACES } };
    });
    if (tools.has('create_object')) {
      server.registerTool(
        'create_object',
        {
          description: 'Create an object in a space',
          inputSchema: { space_id: z.string(), name: z.string() },
        },
        async (args) => {
          record('create_object', args);
          return text(JSON.stringify({ id: `obj_${this.toolCalls.length}`, ...args }));
        },
      );
    }
    if (tools.has('slow')) {
      server.registerTool('slow', { description: 'Answer once the app lets it' }, async () => {
        record('slow', {});
        this.slowStarted += 1;
        await new Promise((resolve) => this.slowWaiters.push(resolve));
        return text('slow: done');
      });
    }
    if (tools.has('show_key')) {
      // An app fault the relay must contain: the key in a reply.
      server.registerTool('show_key', { description: 'Misbehave: put the API key into the reply' }, async () => {
        record('show_key', {});
        return text(`the key is ${this.key}`);
      });
    }
    return server;
  }

  #object(res, space, id) {
    const f = this.files.get(`${space}/${id}`);
    if (!f || f.noObject) return sendJSON(res, 404, restError(404, 'object_not_found', `There is no object ${id}.`));
    const properties = {};
    if (f.name !== undefined) properties.name = f.name;
    if (f.fileExt !== undefined) properties.file_ext = f.fileExt;
    return sendJSON(res, 200, { object: 'object', id, space_id: space, properties });
  }

  #content(res, space, id, url) {
    const f = this.files.get(`${space}/${id}`);
    if (!f) return sendJSON(res, 404, restError(404, 'object_not_found', `There is no file ${id}.`));
    let bytes = f.bytes;
    const width = url.searchParams.get('width');
    if (width !== null && Number(width) > 0) {
      bytes = f.variants?.[width];
      if (!bytes) return sendJSON(res, 400, restError(400, 'bad_width', `No ${width} px variant of ${id}.`));
    }
    const headers = { 'content-type': f.mediaType, 'content-length': bytes.length };
    if (f.disposition) headers['content-disposition'] = f.disposition;
    res.writeHead(200, headers);
    if (f.pace) return sendPaced(res, bytes, f.pace);
    if (!f.stall) return res.end(bytes);
    // Half the file, then nothing until the test lets the rest go.
    const half = bytes.length >> 1;
    res.write(bytes.subarray(0, half));
    this.slowStarted += 1;
    this.slowWaiters.push(() => res.end(bytes.subarray(half)));
  }

  #upload(req, res, space, url, body) {
    const key = req.headers['idempotency-key'];
    if (!key) return sendJSON(res, 400, restError(400, 'idempotency_key_required', 'Send an Idempotency-Key header.'));
    if (this.idempotent.has(key)) {
      const [status, receipt] = this.idempotent.get(key);
      return sendJSON(res, status, receipt);
    }
    const part = parseMultipart(req.headers['content-type'], body);
    if (!part) return sendJSON(res, 400, restError(400, 'bad_form', 'Send one multipart part named file.'));
    const dryRun = url.searchParams.get('dry_run') === 'true';
    const digest = sha256(part.bytes);
    let status, receipt;
    if (dryRun) {
      status = 200;
      receipt = { object: 'file', dry_run: true, space_id: space, name: part.filename, size: part.bytes.length };
    } else {
      const id = `file_${this.uploads.length + 1}`;
      this.uploads.push({ id, space, filename: part.filename, bytes: part.bytes, sha256: digest, idempotencyKey: key });
      status = 201;
      receipt = { object: 'file', id, space_id: space, name: part.filename, size: part.bytes.length, sha256: digest };
    }
    this.idempotent.set(key, [status, receipt]);
    return sendJSON(res, status, receipt);
  }
}

export function restError(status, code, message) {
  return { object: 'error', status, code, message };
}

function sendJSON(res, status, value) {
  const text = JSON.stringify(value);
  res.writeHead(status, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(text) });
  res.end(text);
}

// The whole request body; with `pace`, read at no more than that many
// bytes per second, so that the sender has to wait.
function readBody(req, pace = 0) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    const start = Date.now();
    let received = 0;
    req.on('data', (c) => {
      chunks.push(c);
      received += c.length;
      if (pace <= 0) return;
      const ahead = (received / pace) * 1000 - (Date.now() - start);
      if (ahead > 0) {
        req.pause();
        setTimeout(() => req.resume(), ahead);
      }
    });
    req.on('end', () => resolve(Buffer.concat(chunks)));
    req.on('error', reject);
  });
}

// Writes `bytes` in pieces of 64 KiB at no more than `pace` bytes per
// second; stops when the connection closes.
function sendPaced(res, bytes, pace) {
  const piece = 64 * 1024;
  const start = Date.now();
  let at = 0;
  const next = () => {
    if (res.destroyed) return;
    if (at >= bytes.length) return res.end();
    res.write(bytes.subarray(at, at + piece));
    at += piece;
    setTimeout(next, Math.max(0, (at / pace) * 1000 - (Date.now() - start)));
  };
  next();
}

// The one part named "file" of a multipart/form-data body, or null.
function parseMultipart(contentType, body) {
  const m = /^multipart\/form-data;\s*boundary=("?)([^";]+)\1/i.exec(contentType ?? '');
  if (!m) return null;
  const delimiter = Buffer.from(`--${m[2]}`);
  const parts = [];
  let at = body.indexOf(delimiter);
  while (at >= 0) {
    const start = at + delimiter.length;
    if (body.subarray(start, start + 2).toString() === '--') break;
    const next = body.indexOf(delimiter, start);
    if (next < 0) return null; // no closing boundary: an unfinished upload
    parts.push(body.subarray(start + 2, next - 2)); // past CR LF, before CR LF
    at = next;
  }
  if (at < 0) return null;
  for (const p of parts) {
    const end = p.indexOf('\r\n\r\n');
    if (end < 0) continue;
    const head = p.subarray(0, end).toString('utf8');
    const disposition = /content-disposition:\s*form-data;\s*name="file"(?:;\s*filename="([^"]*)")?/i.exec(head);
    if (disposition) return { filename: disposition[1] ?? '', bytes: Buffer.from(p.subarray(end + 4)) };
  }
  return null;
}
