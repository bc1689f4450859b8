// `make demo`: the program's main job, as an assistant app meets it. A
// stand-in Quorbit app (on the MCP SDK) runs with a few tools and files in a
// temporary home folder; an assistant-like session (the SDK's client)
// starts `quorbit-mcp serve`, initializes, lists the tools, calls one,
// downloads a file (asking to be told how far it got) and uploads it back,
// and every message it sends and receives is printed. The key is never
// printed.
//
//   node demo.mjs          (KEEP=1 keeps the temporary home folder)
import fs from 'node:fs';
import path from 'node:path';

import { BIN, REQUEST_TIMEOUT_MS, makeHome, newKey, programInfo, resultText, startRelay } from './lib/harness.mjs';
import { StandInApp, sha256 } from './lib/standin-app.mjs';

const WIDTH = 180;
const keep = process.env.KEEP === '1';
const home = makeHome();
const key = newKey();
let app, relay;
let failed = false;

// Everything printed passes through here, so that the key never shows.
function say(text = '') {
  if (text.includes(key)) {
    failed = true;
    text = text.split(key).join('[the API key: it must never appear here]');
  }
  process.stdout.write(text + '\n');
}

function cut(text) {
  return text.length > WIDTH ? text.slice(0, WIDTH - 1) + '…' : text;
}

function show(arrow, message) {
  say(`  ${arrow} ${cut(JSON.stringify(message))}`);
}

async function step(title, run) {
  say();
  say(`── ${title}`);
  const printedSent = relay ? relay.transport.sent.length : 0;
  const printedReceived = relay ? relay.transport.received.length : 0;
  let outcome;
  try {
    outcome = await run();
  } finally {
    // The messages of this step, in the order they crossed.
    if (relay) {
      const sent = relay.transport.sent.slice(printedSent);
      const received = relay.transport.received.slice(printedReceived);
      // A request's progress notifications and its reply follow it, in
      // the order they arrived.
      const about = (r, m) =>
        (m.id !== undefined && r.id === m.id) ||
        (r.method === 'notifications/progress' &&
          m.params?._meta?.progressToken !== undefined &&
          r.params?.progressToken === m.params._meta.progressToken);
      for (const m of sent) {
        show('assistant → quorbit-mcp:', m);
        for (const r of received.filter((r) => about(r, m))) show('quorbit-mcp → assistant:', r);
      }
      for (const r of received.filter((r) => !sent.some((m) => about(r, m)))) {
        show('quorbit-mcp → assistant:', r);
      }
    }
  }
  return outcome;
}

function check(result, what) {
  if (result.isError) throw new Error(`${what} failed: ${resultText(result)}`);
  return result;
}

async function main() {
  const { endpointName, version } = await programInfo();
  app = new StandInApp({ home: home.path, key, endpointName, faultTools: false });
  // About 2 MiB, which the stand-in sends at 2 MiB/s: long enough for the
  // relay to report progress a few times on the way.
  const report = Buffer.from(
    '%PDF-1.4\n% Quarterly report (demo)\n' + 'Revenue went up; costs went down.\n'.repeat(60000) + '%%EOF\n',
  );
  app.addFile({
    space: 'sp_work',
    id: 'f_report',
    name: 'Quarterly report',
    fileExt: 'pdf',
    mediaType: 'application/pdf',
    bytes: report,
    pace: 2 << 20,
  });
  await app.start();

  say(`quorbit-mcp ${version} demo`);
  say(`  Quorbit (stand-in on the MCP SDK) listens on 127.0.0.1:${app.port} and announces it in`);
  say(`  ${app.endpointPath}`);
  say(`  The assistant starts: ${path.relative(process.cwd(), BIN) || BIN} serve --tier full --files-dir "${home.files}"`);
  say('  with QUORBIT_API_KEY in its environment (not shown).');

  await step('1. initialize', async () => {
    relay = await startRelay({ home, key, tier: 'full', filesDir: home.files });
  });
  const init = relay.transport.received[0]?.result;
  say(`  → protocol ${init?.protocolVersion}, app ${init?.serverInfo?.name} ${init?.serverInfo?.version}`);

  const { tools } = await step('2. list the tools', () => relay.client.listTools(undefined, { timeout: REQUEST_TIMEOUT_MS }));
  say(`  → ${tools.length} tools: ${tools.map((t) => t.name).join(', ')}`);

  const spaces = await step('3. call a tool of the app', async () =>
    check(await relay.client.callTool({ name: 'list_spaces', arguments: {} }, undefined, { timeout: REQUEST_TIMEOUT_MS }), 'list_spaces'),
  );
  say(`  → spaces: ${spaces.structuredContent.spaces.map((s) => `${s.name} (${s.id})`).join(', ')}`);

  // The assistant asks for progress (the SDK puts a progressToken into the
  // call's _meta when it is given onprogress).
  const told = (what) => (what.length ? what.map((p) => p.message).join('; ') : 'none (it took less than 250 ms)');
  const downloadProgress = [];
  const download = await step('4. download a file into the files folder, with progress', async () =>
    check(
      await relay.client.callTool(
        { name: 'download_file', arguments: { space_id: 'sp_work', file_id: 'f_report' } },
        undefined,
        { timeout: REQUEST_TIMEOUT_MS, onprogress: (p) => downloadProgress.push(p) },
      ),
      'download_file',
    ),
  );
  const saved = download.structuredContent;
  const onDisk = fs.readFileSync(saved.path);
  if (sha256(onDisk) !== sha256(report)) throw new Error('the downloaded bytes differ from the app’s');
  say(`  → ${downloadProgress.length} progress notifications: ${told(downloadProgress)}`);
  say(`  → ${saved.filename}: ${saved.size} bytes of ${saved.media_type}, sha256 matches the app's copy`);

  const uploadProgress = [];
  const upload = await step('5. upload it back into another space, with progress', async () =>
    check(
      await relay.client.callTool(
        { name: 'upload_local_file', arguments: { space_id: 'sp_home', path: saved.filename } },
        undefined,
        { timeout: REQUEST_TIMEOUT_MS, onprogress: (p) => uploadProgress.push(p) },
      ),
      'upload_local_file',
    ),
  );
  const stored = app.uploads.at(-1);
  if (!stored || stored.sha256 !== sha256(onDisk)) throw new Error('the app did not store the same bytes');
  say(`  → ${uploadProgress.length} progress notifications: ${told(uploadProgress)}`);
  say(`  → stored in the app as ${upload.structuredContent.id}; sha256 matches`);

  await relay.close();
  say();
  say('── quorbit-mcp standard error (its log):');
  for (const line of relay.stderr().trimEnd().split('\n')) say(`  ${line}`);
  relay = null;

  say();
  say(`The downloaded file is at: ${saved.path}`);
  say(
    keep
      ? `KEEP=1: the demo's home folder ${home.path} is kept; remove it when done.`
      : `(the demo's temporary home ${home.path} is removed now; run with KEEP=1 to keep it)`,
  );
}

// Ctrl-C: the program sees its input end and stops by itself; the
// temporary home goes with the demo.
process.once('SIGINT', () => {
  if (!keep) home.remove();
  process.exit(130);
});

let status = 0;
try {
  await main();
} catch (err) {
  say();
  say(`demo failed: ${err.message}`);
  if (relay) for (const line of relay.stderr().trimEnd().split('\n')) say(`  ${line}`);
  status = 1;
} finally {
  await relay?.close();
  await app?.stop();
  if (!keep) home.remove();
}
process.exit(failed ? 1 : status);
