// quorbit-mcp between the MCP SDK's client and an app built on the MCP
// SDK's server: the relay as assistants and the app will really meet it.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { after, before, describe, test } from 'node:test';

import { McpError, SUPPORTED_PROTOCOL_VERSIONS } from '@modelcontextprotocol/sdk/types.js';

import {
  EXPIRED,
  KEY_REJECTED,
  REQUEST_TIMEOUT_MS,
  UNREACHABLE,
  WITHHELD,
  makeHome,
  newKey,
  programInfo,
  relayEnv,
  resultText,
  runProgram,
  startRelay,
  waitFor,
} from './lib/harness.mjs';
import { APP_NAME, SPACES, StandInApp, escapeAll } from './lib/standin-app.mjs';

const opts = { timeout: REQUEST_TIMEOUT_MS };

// What the client is told for each version it may ask for, and what the
// app itself answers (the SDK's server echoes every version it knows).
const NEGOTIATION = {
  '2025-11-25': { told: '2025-11-25', app: '2025-11-25' },
  '2025-06-18': { told: '2025-06-18', app: '2025-06-18' },
  // Not offered by the relay: the newest older version it offers.
  '2025-03-26': { told: '2024-11-05', app: '2025-03-26' },
  '2024-11-05': { told: '2024-11-05', app: '2024-11-05' },
  // Older than every version the relay offers: the app's answer stands.
  '2024-10-07': { told: '2024-10-07', app: '2024-10-07' },
};

describe('relay between the SDK client and an SDK app', { timeout: 90_000 }, () => {
  let home, key, app;
  const relays = [];
  const start = async (o = {}) => {
    const r = await startRelay({ home, key, filesDir: home.files, ...o });
    relays.push(r);
    return r;
  };
  // Messages that reached the app since `mark` (an index into its log).
  const appSince = (mark) => app.log.slice(mark);

  before(async () => {
    const { endpointName } = await programInfo();
    home = makeHome();
    key = newKey();
    app = new StandInApp({ home: home.path, key, endpointName });
    await app.start();
  });
  after(async () => {
    for (const r of relays) await r.close();
    await app?.stop();
    home?.remove();
  });

  test('initialize settles the protocol version for every version the SDK offers', async () => {
    for (const version of SUPPORTED_PROTOCOL_VERSIONS) {
      const want = NEGOTIATION[version];
      assert.ok(want, `no expectation for the SDK's version ${version}: add it to NEGOTIATION`);
      const mark = app.log.length;
      const r = await start({
        rewrite: (m) =>
          m.method === 'initialize' ? { ...m, params: { ...m.params, protocolVersion: version } } : m,
      });
      try {
        const init = r.transport.received.find((m) => m.id === r.transport.sent[0].id);
        assert.equal(init.result.protocolVersion, want.told, `asked ${version}`);
        assert.equal(r.client.getServerVersion().name, APP_NAME);

        await r.client.listTools(undefined, opts);
        const seen = appSince(mark);
        assert.equal(seen[0].rpc.method, 'initialize');
        assert.equal(seen[0].rpc.params.protocolVersion, version, 'the app gets the initialize as the client sent it');
        const later = seen.filter((e) => e.rpc?.method === 'tools/list');
        assert.equal(later.length, 1);
        assert.equal(later[0].protocolVersion, want.app, `asked ${version}: the app is addressed with its own version`);
      } finally {
        await r.close();
      }
    }
  });

  test('a session: tools/list, a forwarded tools/call, ping, all in the app-side session', async () => {
    const mark = app.log.length;
    const r = await start();
    try {
      const { tools } = await r.client.listTools(undefined, opts);
      const names = tools.map((t) => t.name);
      for (const t of app.tools('full')) assert.ok(names.includes(t), `${t} listed`);
      assert.deepEqual(tools.find((t) => t.name === 'echo').inputSchema.required, ['text']);

      const text = 'grüße, "quotes" & <tags>\n\u2028 🚀';
      const res = await r.client.callTool({ name: 'echo', arguments: { text } }, undefined, opts);
      assert.equal(res.isError, undefined);
      assert.equal(resultText(res), `echo: ${text}`);
      assert.deepEqual(app.toolCalls.at(-1), { tier: 'full', name: 'echo', args: { text } });

      const spaces = await r.client.callTool({ name: 'list_spaces', arguments: {} }, undefined, opts);
      assert.deepEqual(spaces.structuredContent, { spaces: SPACES });

      assert.deepEqual(await r.client.ping(opts), {});

      // Calls in flight at once are each answered with their own result.
      const texts = Array.from({ length: 20 }, (_, i) => `call ${i}`);
      const results = await Promise.all(
        texts.map((x) => r.client.callTool({ name: 'echo', arguments: { text: x } }, undefined, opts)),
      );
      assert.deepEqual(results.map(resultText), texts.map((x) => `echo: ${x}`));

      const seen = appSince(mark);
      assert.ok(seen.every((e) => e.auth), 'every request carried the key');
      const sid = seen.find((e) => e.rpc?.method === 'tools/list').sessionId;
      assert.ok(sid);
      for (const e of seen.filter((e) => e.rpc && e.rpc.method !== 'initialize')) {
        assert.equal(e.sessionId, sid, `${e.rpc.method} in the session`);
        assert.equal(e.protocolVersion, '2025-11-25');
      }
      assert.ok(seen.some((e) => e.rpc?.method === 'ping'), 'ping after initialize goes to the app');

      await r.close();
      assert.deepEqual(app.liveSessions(), [], 'the session is deleted when the assistant goes');
      assert.ok(app.log.some((e) => e.method === 'DELETE' && e.sessionId === sid));
    } finally {
      await r.close();
    }
  });

  test('the app forgets its sessions: renewal, then the expiry notice once, then calls run', async (t) => {
    const cases = [
      { name: 'a listing first', first: 'list' },
      { name: 'a tool call first', first: 'call' },
    ];
    for (const c of cases) {
      await t.test(c.name, async () => {
        const r = await start();
        try {
          await r.client.callTool({ name: 'echo', arguments: { text: 'before' } }, undefined, opts);
          const old = app.liveSessions('full');
          assert.equal(old.length, 1);
          await app.dropSessions();
          const mark = app.log.length;
          const calls = app.toolCalls.length;

          if (c.first === 'list') {
            const { tools } = await r.client.listTools(undefined, opts);
            assert.ok(tools.some((x) => x.name === 'echo'), 'the listing is answered in a new session');
          }
          const expired = await r.client.callTool({ name: 'echo', arguments: { text: 'lost' } }, undefined, opts);
          assert.equal(expired.isError, true);
          assert.equal(resultText(expired), EXPIRED);
          assert.equal(app.toolCalls.length, calls, 'the expired call did not run in the app');

          const again = await r.client.callTool({ name: 'echo', arguments: { text: 'after' } }, undefined, opts);
          assert.equal(resultText(again), 'echo: after');

          const renewed = appSince(mark).filter((e) => e.rpc?.method === 'initialize');
          assert.equal(renewed.length, 1, 'one renewal');
          assert.equal(renewed[0].rpc.params.clientInfo.name, 'e2e-assistant', "the client's initialize is replayed");
          const now = app.liveSessions('full');
          assert.equal(now.length, 1);
          assert.notEqual(now[0], old[0]);
        } finally {
          await r.close();
        }
      });
    }
  });

  test('the app quits: cannot be reached; it starts again on a new port: works again', async () => {
    const r = await start();
    try {
      await r.client.callTool({ name: 'echo', arguments: { text: 'up' } }, undefined, opts);
      const oldPort = app.port;
      await app.stop(); // the endpoint file still names the old port

      await assert.rejects(r.client.listTools(undefined, opts), (e) => {
        assert.ok(e instanceof McpError);
        assert.equal(e.code, -32001);
        assert.match(e.message, new RegExp(UNREACHABLE));
        return true;
      });
      await assert.rejects(r.client.callTool({ name: 'echo', arguments: { text: 'x' } }, undefined, opts), (e) => {
        assert.equal(e.code, -32001);
        assert.match(e.message, new RegExp(UNREACHABLE));
        return true;
      });

      await app.start();
      assert.notEqual(app.port, oldPort);
      const { tools } = await r.client.listTools(undefined, opts);
      assert.ok(tools.some((x) => x.name === 'echo'));
      const expired = await r.client.callTool({ name: 'echo', arguments: { text: 'lost' } }, undefined, opts);
      assert.equal(resultText(expired), EXPIRED);
      const res = await r.client.callTool({ name: 'echo', arguments: { text: 'back' } }, undefined, opts);
      assert.equal(resultText(res), 'echo: back');
      assert.ok(r.stderr().includes(`endpoint: port ${app.port}`), 'the log names the new port');
    } finally {
      await r.close();
      if (!app.server) await app.start(); // the tests after this one need the app
    }
  });

  test('a request the assistant cancels is stopped at the app and never answered', async () => {
    const r = await start();
    try {
      const aborted = app.aborted.length;
      const ac = new AbortController();
      const pending = r.client.callTool({ name: 'slow', arguments: {} }, undefined, { ...opts, signal: ac.signal });
      await waitFor(() => app.slowStarted > 0, 'the slow call to reach the app');
      const slowId = r.transport.sent.find((m) => m.method === 'tools/call' && m.params.name === 'slow').id;
      ac.abort('the user stopped it');
      await assert.rejects(pending);
      await waitFor(() => app.aborted.length > aborted, 'the relay to drop its exchange with the app');
      app.releaseSlow();

      // Later traffic is answered; nothing ever comes for the cancelled id.
      const res = await r.client.callTool({ name: 'echo', arguments: { text: 'next' } }, undefined, opts);
      assert.equal(resultText(res), 'echo: next');
      assert.deepEqual(await r.client.ping(opts), {});
      await r.close();
      assert.deepEqual(
        r.transport.received.filter((m) => m.id === slowId),
        [],
        'no reply for the cancelled request',
      );
      assert.deepEqual(r.errors, []);
    } finally {
      app.releaseSlow();
      await r.close();
    }
  });

  test('a key the app puts into a reply never reaches the assistant', async (t) => {
    const isCall = (name) => (e) => e.rpc?.method === 'tools/call' && e.rpc.params?.name === name;
    const cases = (k) => [
      { name: 'as plain text in a tool result', tool: 'show_key', want: WITHHELD },
      {
        name: 'written with JSON escapes',
        tool: 'echo',
        prepare: () =>
          app.answerOnce(
            isCall('echo'),
            200,
            (e) =>
              `{"jsonrpc":"2.0","id":${JSON.stringify(e.rpc.id)},"result":{"content":[{"type":"text","text":"${escapeAll(k)}"}]}}`,
          ),
        want: WITHHELD,
      },
      {
        name: "in the app's error message",
        tool: 'echo',
        prepare: () =>
          app.answerOnce(isCall('echo'), 500, {
            object: 'error',
            status: 500,
            code: 'internal',
            message: `lost the key ${k} somewhere`,
          }),
        want: 'Quorbit failed to handle this (HTTP 500): lost the key [redacted] somewhere',
      },
    ];
    const keys = [
      { name: 'a plain key', key },
      // A quotation mark and a backslash are fine in a header, but a JSON
      // writer escapes them, so the raw reply never holds the key as is.
      { name: 'a key that JSON writes with escapes', key: `qk_"e2e\\${newKey()}` },
    ];
    for (const k of keys) {
      await t.test(k.name, async (t) => {
        app.key = k.key;
        try {
          const r = await start({ key: k.key });
          try {
            for (const c of cases(k.key)) {
              await t.test(c.name, async () => {
                c.prepare?.();
                const res = await r.client.callTool({ name: c.tool, arguments: { text: 'k' } }, undefined, opts);
                assert.equal(res.isError, true);
                assert.equal(resultText(res), c.want);
              });
            }
            await r.close();
            assert.ok(!JSON.stringify(r.transport.received).includes(k.key), 'the key is in no message the assistant got');
            assert.ok(!r.stderr().includes(k.key), 'the key is in no log line');
          } finally {
            await r.close();
          }
        } finally {
          app.key = key;
        }
      });
    }
  });

  for (const tier of ['small', 'large']) {
    test(`the ${tier} tier: its own tools, in a session of its own`, async () => {
      const mark = app.log.length;
      const r = await start({ tier });
      try {
        const { tools } = await r.client.listTools(undefined, opts);
        assert.deepEqual(
          tools.map((x) => x.name),
          app.tools(tier),
          'the tier lists exactly its tools, and no local ones',
        );
        const res = await r.client.callTool({ name: 'echo', arguments: { text: tier } }, undefined, opts);
        assert.equal(resultText(res), `echo: ${tier}`);
        const sessions = app.liveSessions(tier);
        assert.equal(sessions.length, 1);

        const seen = appSince(mark);
        assert.ok(seen.every((e) => e.path === `/mcp/${tier}`), 'every request went to the tier');
        for (const e of seen.filter((e) => e.rpc && e.rpc.method !== 'initialize')) {
          assert.equal(e.sessionId, sessions[0]);
        }
        await r.close();
        assert.deepEqual(app.liveSessions(tier), [], 'deleted at the end');
      } finally {
        await r.close();
      }
    });
  }

  test('keys the app does not take: the assistant is told what to do', async (t) => {
    const cases = [
      { name: 'a key the app rejects', key: newKey(), want: KEY_REJECTED },
      {
        name: 'no key at all',
        key: '',
        want: 'Quorbit is not connected: the app passed no key. Give this app its key from Quorbit ▸ Settings ▸ AI apps, then restart it.',
      },
      {
        name: "the host app's unexpanded placeholder",
        key: '${user_config.api_key}',
        want: 'Quorbit is not connected: the app passed no key.',
      },
    ];
    for (const c of cases) {
      await t.test(c.name, async () => {
        const r = await start({ key: c.key, connect: false });
        try {
          await assert.rejects(r.client.connect(r.transport, opts), (e) => {
            assert.equal(e.code, -32001);
            assert.ok(e.message.includes(c.want), e.message);
            return true;
          });
        } finally {
          await r.close();
        }
      });
    }
  });

  test('a files folder serve refuses: it stops at once and says why', async (t) => {
    const plain = `${home.path}/a-file`;
    fs.writeFileSync(plain, 'not a folder');
    const quorbit = `${home.path}/.quorbit`;
    const cases = [
      {
        name: "inside Quorbit's own folder",
        dir: `${quorbit}/files`,
        status: 6,
        want: `quorbit-mcp: --files-dir: the files folder must be apart from Quorbit's own folder ${quorbit}: ${quorbit}/files\n`,
      },
      {
        name: 'a file, not a folder',
        dir: plain,
        status: 6,
        want: "quorbit-mcp: --files-dir: the files folder can't be opened (it must be a directory): ",
      },
      { name: 'a relative path', dir: 'Quorbit Files', status: 2, want: 'quorbit-mcp: --files-dir must be an absolute path\n' },
    ];
    for (const c of cases) {
      await t.test(c.name, async () => {
        const out = await runProgram(['serve', '--files-dir', c.dir], relayEnv(home, key));
        assert.equal(out.status, c.status);
        assert.ok(out.stderr.startsWith(c.want), out.stderr);
        assert.equal(out.stdout, '');
      });
    }
  });

  test('quorbit-mcp endpoint reports the live app, and the endpoint file it refuses', async (t) => {
    const env = relayEnv(home);
    await t.test('the live app', async () => {
      const out = await runProgram(['endpoint'], env);
      assert.equal(out.status, 0, out.stderr);
      assert.deepEqual(JSON.parse(out.stdout), { ok: true, port: app.port });
    });
    await t.test('an endpoint file others can write to', async () => {
      fs.chmodSync(app.endpointPath, 0o622);
      try {
        const out = await runProgram(['endpoint'], env);
        assert.equal(out.status, 1);
        assert.deepEqual(JSON.parse(out.stdout), {
          ok: false,
          reason: 'denied',
          path: app.endpointPath,
          rule: 'the endpoint file is writable by others',
        });
      } finally {
        fs.chmodSync(app.endpointPath, 0o600);
      }
    });
    await t.test('the app gone and its endpoint file with it', async () => {
      await app.stop({ removeEndpoint: true });
      try {
        const out = await runProgram(['endpoint'], env);
        assert.equal(out.status, 1);
        assert.deepEqual(JSON.parse(out.stdout), { ok: false, reason: 'missing', path: app.endpointPath });
      } finally {
        await app.start();
      }
    });
  });
});
