// What the end-to-end tests share: where the built program is, a private
// home folder per test file, and a relay started the way an assistant app
// starts it (the SDK's Client over its StdioClientTransport) with every
// message in both directions recorded.
import { execFile, spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const here = path.dirname(fileURLToPath(import.meta.url));
export const REPO = path.resolve(here, '..', '..', '..');
// The program under test; QM_BIN names another build.
export const BIN = path.resolve(process.env.QM_BIN ?? path.join(REPO, 'build', 'quorbit-mcp'));

// Time limits of the waits in these tests.
export const REQUEST_TIMEOUT_MS = 10_000;
export const PROCESS_TIMEOUT_MS = 15_000;

export const UNREACHABLE = "Quorbit can't be reached: open Quorbit";
export const KEY_REJECTED = 'Quorbit no longer accepts this key: reconnect in Quorbit and give the app the new key';
export const WITHHELD = "Quorbit's reply contained this connection's key and was withheld.";
export const EXPIRED =
  'The Quorbit session expired and a new one was started. Anything remembered from earlier calls is gone: ' +
  're-read your targets, then call again. This call did not run.';

// Runs the program with `args` and `env`; resolves with its status and
// output, or rejects once the time limit has passed (the child is killed).
export function runProgram(args, env, timeoutMs = PROCESS_TIMEOUT_MS) {
  return new Promise((resolve, reject) => {
    execFile(BIN, args, { env, timeout: timeoutMs, killSignal: 'SIGKILL' }, (err, stdout, stderr) => {
      if (err && typeof err.code !== 'number') return reject(err);
      resolve({ status: err ? err.code : 0, stdout, stderr });
    });
  });
}

let info;
// The build's namespace decides the endpoint file's name.
export async function programInfo() {
  if (!info) {
    if (!fs.existsSync(BIN)) throw new Error(`${BIN} is missing: build it first (cmake --build build --target quorbit-mcp)`);
    const { status, stdout } = await runProgram(['version', '--json'], { PATH: process.env.PATH });
    if (status !== 0) throw new Error(`quorbit-mcp version --json ended with ${status}`);
    const v = JSON.parse(stdout);
    info = { ...v, endpointName: v.namespace === 'release' ? 'endpoint.json' : 'endpoint-dev.json' };
  }
  return info;
}

export function newKey() {
  return `qk_e2e_${randomBytes(16).toString('hex')}`;
}

// A fresh home folder (mode 0700) with its own temporary folder; remove()
// deletes it with everything in it.
export function makeHome() {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'qm-e2e-'));
  fs.chmodSync(home, 0o700);
  const tmp = path.join(home, 'tmp');
  fs.mkdirSync(tmp, { mode: 0o700 });
  return {
    path: home,
    tmp,
    files: path.join(home, 'Quorbit Files'),
    remove: () => fs.rmSync(home, { recursive: true, force: true }),
  };
}

// The environment an assistant app gives the program: its own few
// variables, the key, and nothing of the test runner's.
export function relayEnv(home, key) {
  const env = { HOME: home.path, TMPDIR: home.tmp, PATH: process.env.PATH ?? '/usr/bin:/bin' };
  if (key !== undefined) env.QUORBIT_API_KEY = key;
  return env;
}

// A transport that hands everything to the SDK's stdio transport and keeps
// a copy of each message: `sent` by the assistant, `received` from the
// relay. `rewrite` may change a message before it is sent.
export class RecordingTransport {
  constructor(inner, { rewrite } = {}) {
    this.inner = inner;
    this.rewrite = rewrite;
    this.sent = [];
    this.received = [];
    inner.onmessage = (m) => {
      this.received.push(m);
      this.onmessage?.(m);
    };
    inner.onclose = () => this.onclose?.();
    inner.onerror = (e) => this.onerror?.(e);
  }
  start() {
    return this.inner.start();
  }
  send(message, options) {
    const m = this.rewrite ? this.rewrite(message) : message;
    this.sent.push(m);
    return this.inner.send(m, options);
  }
  close() {
    return this.inner.close();
  }
  get pid() {
    return this.inner.pid;
  }
}

// Starts `quorbit-mcp serve` as an assistant app does and initializes it.
// Resolves with { client, transport, stderr(), close() }; close() ends the
// session and waits for the program to exit. `launch` ({ command, args,
// env }) starts the program some other way, such as from a bundle's
// launch configuration; `key`, `tier` and `filesDir` are then not used.
export async function startRelay({ home, key, tier = 'full', filesDir, rewrite, connect = true, launch }) {
  const args = ['serve', '--tier', tier];
  if (filesDir) args.push('--files-dir', filesDir);
  const { command, args: argv, env } = launch ?? { command: BIN, args, env: relayEnv(home, key) };
  const inner = new StdioClientTransport({ command, args: argv, env, stderr: 'pipe', cwd: home.path });
  let stderr = '';
  inner.stderr.on('data', (d) => {
    stderr += d;
  });
  const transport = new RecordingTransport(inner, { rewrite });
  const client = new Client({ name: 'e2e-assistant', version: '1.0.0' });
  const errors = [];
  client.onerror = (e) => errors.push(e);
  let closing;
  const relay = {
    client,
    transport,
    errors,
    stderr: () => stderr,
    // Ends the session once; later calls wait for the same end, so a test
    // may close in its body and again in its finally block.
    close: () => (closing ??= client.close()),
  };
  if (connect) {
    try {
      await client.connect(transport, { timeout: REQUEST_TIMEOUT_MS });
    } catch (err) {
      await relay.close();
      err.stderr = stderr;
      throw err;
    }
  }
  return relay;
}

// Waits until `cond()` holds, checking every 20 ms, for at most `ms`.
export async function waitFor(cond, what, ms = 5_000) {
  const end = Date.now() + ms;
  for (;;) {
    if (await cond()) return;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

// Runs `command` with `args` in a process group of its own, so that the
// whole tree (an inspector and the relay it starts) can be ended at once
// when the time limit passes.
export function runTree(command, args, { env, cwd, timeoutMs = PROCESS_TIMEOUT_MS } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(command, args, { env, cwd, detached: true, stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (d) => (stdout += d));
    child.stderr.on('data', (d) => (stderr += d));
    const timer = setTimeout(() => {
      try {
        process.kill(-child.pid, 'SIGKILL');
      } catch {
        // already gone
      }
      reject(new Error(`${command} ${args.join(' ')} did not finish within ${timeoutMs} ms\n${stderr}`));
    }, timeoutMs);
    child.on('error', (e) => {
      clearTimeout(timer);
      reject(e);
    });
    child.on('close', (status) => {
      clearTimeout(timer);
      resolve({ status, stdout, stderr });
    });
  });
}

// The text of a tool result's first content block.
export function resultText(result) {
  return result.content?.[0]?.text;
}
