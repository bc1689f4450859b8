// The MCP Inspector's command-line mode as a second, independent client:
// it starts `quorbit-mcp serve` itself, lists the tools and calls one.
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { BIN, makeHome, newKey, programInfo, relayEnv, runTree, waitFor } from './lib/harness.mjs';
import { StandInApp, sha256 } from './lib/standin-app.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const INSPECTOR = path.join(here, 'node_modules', '@modelcontextprotocol', 'inspector', 'cli', 'build', 'cli.js');
const LIMIT_MS = 45_000;

describe('the MCP Inspector through quorbit-mcp serve', { timeout: 120_000 }, () => {
  let home, key, app;
  // The inspector hands its own environment to the program it starts, so
  // the key travels in the environment, never on a command line.
  const inspect = (...args) =>
    runTree(process.execPath, [INSPECTOR, '--cli', BIN, 'serve', '--tier', 'full', '--files-dir', home.files, ...args], {
      env: relayEnv(home, key),
      cwd: home.path,
      timeoutMs: LIMIT_MS,
    });

  before(async () => {
    const { endpointName } = await programInfo();
    home = makeHome();
    key = newKey();
    app = new StandInApp({ home: home.path, key, endpointName });
    app.addFile({ space: 'sp_work', id: 'f_logo', name: 'logo', fileExt: 'png', mediaType: 'image/png', bytes: randomBytes(8192), variants: { 64: randomBytes(512) } });
    await app.start();
  });
  after(async () => {
    await app?.stop();
    home?.remove();
  });

  test('lists the tools', async () => {
    const out = await inspect('--method', 'tools/list');
    assert.equal(out.status, 0, out.stderr);
    const names = JSON.parse(out.stdout).tools.map((t) => t.name);
    assert.deepEqual(names, [...app.tools('full'), 'download_file', 'upload_local_file']);
    assert.ok(!out.stdout.includes(key) && !out.stderr.includes(key));
  });

  test('calls a tool', async () => {
    const calls = app.toolCalls.length;
    const out = await inspect('--method', 'tools/call', '--tool-name', 'echo', '--tool-arg', 'text=from the inspector');
    assert.equal(out.status, 0, out.stderr);
    assert.deepEqual(JSON.parse(out.stdout), { content: [{ type: 'text', text: 'echo: from the inspector' }] });
    assert.deepEqual(app.toolCalls.slice(calls), [{ tier: 'full', name: 'echo', args: { text: 'from the inspector' } }]);
    // The inspector may exit before the program it started has finished.
    await waitFor(() => app.liveSessions().length === 0, "the inspector's session to be deleted when it left");
  });

  test('calls a local file tool', async () => {
    const out = await inspect(
      '--method', 'tools/call', '--tool-name', 'download_file',
      '--tool-arg', 'space_id=sp_work', 'file_id=f_logo', 'width=64',
    );
    assert.equal(out.status, 0, out.stderr);
    const saved = JSON.parse(out.stdout).structuredContent;
    assert.equal(saved.path, path.join(fs.realpathSync(home.files), 'logo.png'));
    assert.equal(sha256(fs.readFileSync(saved.path)), sha256(app.files.get('sp_work/f_logo').variants[64]));
  });
});
