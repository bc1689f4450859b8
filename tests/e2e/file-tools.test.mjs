// The two local file tools of the full tier, end to end: bytes from the
// app's REST file API into the files folder and back, checked by sha256 on
// disk and in the app.
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import {
  REQUEST_TIMEOUT_MS,
  makeHome,
  newKey,
  programInfo,
  resultText,
  startRelay,
  waitFor,
} from './lib/harness.mjs';
import { StandInApp, sha256 } from './lib/standin-app.mjs';

const opts = { timeout: REQUEST_TIMEOUT_MS };
const UUID4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

describe('download_file and upload_local_file', { timeout: 90_000 }, () => {
  let home, key, app, relay, folder;
  const call = (name, args) => relay.client.callTool({ name, arguments: args }, undefined, opts);
  const listFolder = () => fs.readdirSync(folder).sort();

  before(async () => {
    const { endpointName } = await programInfo();
    home = makeHome();
    key = newKey();
    app = new StandInApp({ home: home.path, key, endpointName });
    const report = randomBytes(300 * 1024);
    app.addFile({ space: 'sp_work', id: 'f_report', name: 'Quarterly report', fileExt: 'pdf', mediaType: 'application/pdf', bytes: report });
    app.addFile({
      space: 'sp_work',
      id: 'f_logo',
      name: 'logo.PNG',
      mediaType: 'image/png',
      bytes: randomBytes(4096),
      variants: { 64: randomBytes(512) },
    });
    app.addFile({
      space: 'sp_work',
      id: 'f_notes',
      noObject: true,
      mediaType: 'text/plain; charset=utf-8',
      disposition: 'attachment; filename="meeting notes.txt"',
      bytes: Buffer.from('notes from the meeting\n'),
    });
    app.addFile({
      space: 'sp_work',
      id: 'f_cv',
      noObject: true,
      mediaType: 'application/pdf',
      disposition: `attachment; filename="Resume.pdf"; filename*=UTF-8''R%C3%A9sum%C3%A9.pdf`,
      bytes: randomBytes(2048),
    });
    app.addFile({
      space: 'sp_work',
      id: 'f_climb',
      noObject: true,
      mediaType: 'text/plain',
      disposition: 'attachment; filename="../../.profile"',
      bytes: Buffer.from('export PATH=/nowhere\n'),
    });
    // A file that holds the key half-way through a large body.
    app.addFile({
      space: 'sp_work',
      id: 'f_secret',
      name: 'secret',
      fileExt: 'txt',
      mediaType: 'text/plain',
      bytes: Buffer.concat([randomBytes(100 * 1024), Buffer.from(` key=${key} `), randomBytes(100 * 1024)]),
    });
    app.addFile({ space: 'sp_work', id: 'f_big', name: 'big', fileExt: 'bin', mediaType: 'application/octet-stream', bytes: randomBytes(1 << 20), stall: true });
    // Sent at 12 MiB/s: a download of well over a second.
    app.addFile({ space: 'sp_work', id: 'f_long', name: 'long', fileExt: 'bin', mediaType: 'application/octet-stream', bytes: randomBytes(16 << 20), pace: 12 << 20 });
    await app.start();
    relay = await startRelay({ home, key, tier: 'full', filesDir: home.files });
    folder = fs.realpathSync(home.files);
  });
  after(async () => {
    await relay?.close();
    await app?.stop();
    home?.remove();
  });

  test('tools/list: the two local tools follow the app tools', async () => {
    const { tools } = await relay.client.listTools(undefined, opts);
    assert.deepEqual(
      tools.map((t) => t.name),
      [...app.tools('full'), 'download_file', 'upload_local_file'],
    );
    const download = tools.find((t) => t.name === 'download_file');
    assert.deepEqual(download.inputSchema.required, ['space_id', 'file_id']);
    assert.ok(download.description.includes(folder), 'the description names the files folder');
    const upload = tools.find((t) => t.name === 'upload_local_file');
    assert.deepEqual(upload.inputSchema.required, ['space_id', 'path']);
    assert.ok(upload.description.includes(folder));
  });

  test('download_file stores the bytes in the files folder', async (t) => {
    const cases = [
      { name: 'name and extension from the object', id: 'f_report', filename: 'Quarterly report.pdf', media: 'application/pdf' },
      { name: 'an image variant by width', id: 'f_logo', width: 64, filename: 'logo.PNG', media: 'image/png' },
      { name: 'the name the app sends with the content', id: 'f_notes', filename: 'meeting notes.txt', media: 'text/plain' },
      { name: 'a name sent in UTF-8 form', id: 'f_cv', filename: 'Résumé.pdf', media: 'application/pdf' },
      { name: 'a name that climbs out: kept inside', id: 'f_climb', filename: '_.._.profile', media: 'text/plain' },
    ];
    for (const c of cases) {
      await t.test(c.name, async () => {
        const mark = app.log.length;
        const args = { space_id: 'sp_work', file_id: c.id };
        if (c.width !== undefined) args.width = c.width;
        const res = await call('download_file', args);
        assert.equal(res.isError, undefined, resultText(res));

        const f = app.files.get(`sp_work/${c.id}`);
        const bytes = c.width ? f.variants[c.width] : f.bytes;
        const want = { path: path.join(folder, c.filename), filename: c.filename, media_type: c.media, size: bytes.length };
        assert.deepEqual(res.structuredContent, want);
        assert.deepEqual(JSON.parse(resultText(res)), want);

        const stored = fs.readFileSync(want.path);
        assert.equal(sha256(stored), sha256(bytes));
        assert.equal(fs.statSync(want.path).mode & 0o777, 0o600);

        const content = app.log.slice(mark).find((e) => e.path.endsWith('/content'));
        assert.equal(content.url, `/v2/spaces/sp_work/files/${c.id}/content${c.width ? `?width=${c.width}` : ''}`);
        assert.ok(content.auth, 'the REST request carried the key');
      });
    }
  });

  test('a second download of the same file gets a new name; nothing is overwritten', async () => {
    const first = path.join(folder, 'Quarterly report.pdf');
    const before = sha256(fs.readFileSync(first));
    const res = await call('download_file', { space_id: 'sp_work', file_id: 'f_report' });
    assert.equal(res.structuredContent.filename, 'Quarterly report (2).pdf');
    assert.equal(sha256(fs.readFileSync(first)), before);
    assert.equal(sha256(fs.readFileSync(res.structuredContent.path)), before);
  });

  test('upload_local_file sends the file back; the app stores the same bytes', async () => {
    const local = path.join(folder, 'Quarterly report.pdf');
    const mark = app.log.length;
    const uploads = app.uploads.length;
    const res = await call('upload_local_file', { space_id: 'sp_home', path: 'Quarterly report.pdf' });
    assert.equal(res.isError, undefined, resultText(res));

    assert.equal(app.uploads.length, uploads + 1);
    const stored = app.uploads.at(-1);
    assert.equal(stored.space, 'sp_home');
    assert.equal(stored.filename, 'Quarterly report.pdf');
    assert.equal(stored.sha256, sha256(fs.readFileSync(local)));
    assert.match(stored.idempotencyKey, UUID4);

    // The app's receipt is the result.
    assert.equal(res.structuredContent.id, stored.id);
    assert.equal(res.structuredContent.sha256, stored.sha256);
    assert.deepEqual(JSON.parse(resultText(res)), res.structuredContent);
    const post = app.log.slice(mark).find((e) => e.method === 'POST');
    assert.equal(post.url, '/v2/spaces/sp_home/files');
  });

  test('a dry run is checked by the app and stores nothing', async () => {
    const mark = app.log.length;
    const uploads = app.uploads.length;
    const res = await call('upload_local_file', { space_id: 'sp_home', path: 'meeting notes.txt', dry_run: true });
    assert.equal(res.isError, undefined, resultText(res));
    assert.equal(res.structuredContent.dry_run, true);
    assert.equal(res.structuredContent.name, 'meeting notes.txt');
    assert.equal(app.uploads.length, uploads, 'nothing stored');
    const post = app.log.slice(mark).find((e) => e.method === 'POST');
    assert.equal(post.url, '/v2/spaces/sp_home/files?dry_run=true');
  });

  test('a download the assistant cancels is never answered and leaves no file', async () => {
    const files = listFolder();
    const aborted = app.aborted.length;
    const started = app.slowStarted;
    const ac = new AbortController();
    const pending = relay.client.callTool(
      { name: 'download_file', arguments: { space_id: 'sp_work', file_id: 'f_big' } },
      undefined,
      { ...opts, signal: ac.signal },
    );
    await waitFor(() => app.slowStarted > started, 'the download to start');
    const id = relay.transport.sent.findLast((m) => m.method === 'tools/call').id;
    ac.abort('the user stopped it');
    await assert.rejects(pending);
    await waitFor(() => app.aborted.length > aborted, 'the relay to drop the download');
    app.releaseSlow();

    assert.deepEqual(await relay.client.ping(opts), {});
    assert.deepEqual(relay.transport.received.filter((m) => m.id === id), [], 'no reply for the cancelled call');
    await waitFor(() => listFolder().length === files.length, 'the part file to be removed');
    assert.deepEqual(listFolder(), files);
  });

  test('a client that asks is told how far a long transfer got, before the result', async (t) => {
    const size = app.files.get('sp_work/f_long').bytes.length;
    const errors = relay.errors.length;
    const cases = [
      { tool: 'download_file', args: { space_id: 'sp_work', file_id: 'f_long' }, verb: 'downloaded' },
      // The file just downloaded goes back, read by the app at 8 MiB/s: the
      // relay reads the file as the request takes it, some MiB ahead while
      // socket buffers fill.
      { tool: 'upload_local_file', args: { space_id: 'sp_home', path: 'long.bin' }, verb: 'uploaded', pace: 8 << 20 },
    ];
    for (const c of cases) {
      await t.test(c.tool, async () => {
        app.uploadPace = c.pace ?? 0;
        const seen = [];
        const res = await relay.client.callTool({ name: c.tool, arguments: c.args }, undefined, {
          ...opts,
          onprogress: (p) => seen.push(p),
        });
        app.uploadPace = 0;
        assert.equal(res.isError, undefined, resultText(res));

        assert.ok(seen.length >= 2, `${seen.length} progress notifications`);
        for (let i = 1; i < seen.length; i++) assert.ok(seen[i].progress > seen[i - 1].progress, 'progress only grows');
        for (const p of seen) assert.equal(p.total, size);
        assert.equal(seen.at(-1).progress, size, 'the last one has every byte');
        assert.equal(seen.at(-1).message, `${c.verb} 16.0 MiB of 16.0 MiB`);

        // On the wire: the token the client chose, and the result after the
        // last notification.
        const request = relay.transport.sent.findLast((m) => m.method === 'tools/call');
        const token = request.params._meta.progressToken;
        const received = relay.transport.received;
        const reply = received.findIndex((m) => m.id === request.id);
        const notices = received.flatMap((m, i) =>
          m.method === 'notifications/progress' && m.params.progressToken === token ? [i] : [],
        );
        assert.equal(notices.length, seen.length);
        assert.ok(notices.at(-1) < reply, 'the result comes after the last notification');
      });
    }
    assert.equal(sha256(fs.readFileSync(path.join(folder, 'long.bin'))), sha256(app.files.get('sp_work/f_long').bytes));
    assert.equal(app.uploads.at(-1).sha256, sha256(app.files.get('sp_work/f_long').bytes));
    assert.deepEqual(relay.errors.slice(errors), [], 'the client took every notification');
  });

  test('refusals reach the assistant as tool errors, and leave nothing behind', async (t) => {
    const cases = [
      {
        name: 'a path outside the files folder',
        tool: 'upload_local_file',
        args: { space_id: 'sp_home', path: '../outside.txt' },
        want: `../outside.txt is outside ${folder}. Ask the user to copy the file into ${folder}.`,
      },
      {
        name: 'a file that is not there',
        tool: 'upload_local_file',
        args: { space_id: 'sp_home', path: 'missing.txt' },
        want: `there is no file missing.txt in ${folder}`,
      },
      {
        name: 'a file that holds the key',
        tool: 'download_file',
        args: { space_id: 'sp_work', file_id: 'f_secret' },
        want: "The file contains this connection's key and was not saved.",
      },
      {
        name: "the app's error for an unknown file",
        tool: 'download_file',
        args: { space_id: 'sp_work', file_id: 'f_nope' },
        want: '{"status":404,"code":"object_not_found","message":"There is no file f_nope."}',
      },
    ];
    for (const c of cases) {
      await t.test(c.name, async () => {
        const files = listFolder();
        const uploads = app.uploads.length;
        const res = await call(c.tool, c.args);
        assert.equal(res.isError, true);
        assert.equal(resultText(res), c.want);
        assert.deepEqual(listFolder(), files, 'the files folder is unchanged');
        assert.equal(app.uploads.length, uploads, 'nothing uploaded');
      });
    }
    assert.ok(!JSON.stringify(relay.transport.received).includes(key));
    assert.ok(!relay.stderr().includes(key));
  });
});
