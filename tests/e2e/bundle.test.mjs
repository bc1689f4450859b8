// The MCP Bundle, loaded the way an assistant app loads one: unpacked with
// the bundle tool's own unpack, its launch configuration computed for the
// user's settings by the tool's own host-side function (which fills
// ${__dirname} and ${user_config.*} as hosts do), and started with the
// SDK's stdio client against the stand-in app.
//
// The bundle is build/quorbit-mcp-linux.mcpb, which `scripts/bundle.sh
// --linux` makes around build/quorbit-mcp exactly as `make bundle` makes the
// macOS one, except that its manifest names the platform of the binary it
// holds (QM_BUNDLE names another bundle).
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { pathToFileURL } from 'node:url';

import { BIN, REPO, REQUEST_TIMEOUT_MS, makeHome, newKey, resultText, startRelay } from './lib/harness.mjs';
import { StandInApp, sha256 } from './lib/standin-app.mjs';
import { bundleManifest, bundleVersion } from '../../packaging/manifest.mjs';

const opts = { timeout: REQUEST_TIMEOUT_MS };
const BUNDLE = path.resolve(process.env.QM_BUNDLE ?? path.join(REPO, 'build', 'quorbit-mcp-linux.mcpb'));
const MCPB = path.join(REPO, 'packaging', 'node_modules', '@anthropic-ai', 'mcpb', 'dist', 'index.js');
const NO_KEY = 'Quorbit is not connected: the app passed no key.';

// The bundle tool's host-side functions, from the pinned package.
async function bundleTool() {
  if (!fs.existsSync(MCPB)) throw new Error(`${MCPB} is missing: run scripts/bundle.sh --linux`);
  return import(pathToFileURL(MCPB).href);
}

describe('the bundle as an assistant app loads it', { timeout: 90_000 }, () => {
  let mcpb, installed, manifest, version, home, key, app;

  // The launch configuration a host computes for these settings, started
  // in the user's environment (here the test's private HOME and TMPDIR,
  // which a host passes on from its own).
  const configFor = (userConfig, m = manifest) =>
    mcpb.getMcpConfigForManifest({
      manifest: m,
      extensionPath: installed,
      systemDirs: { HOME: home.path },
      userConfig,
      pathSeparator: path.sep,
    });
  const launch = (config) => ({
    command: config.command,
    args: config.args,
    env: { ...config.env, HOME: home.path, TMPDIR: home.tmp },
  });

  before(async () => {
    mcpb = await bundleTool();
    if (!fs.existsSync(BUNDLE)) throw new Error(`${BUNDLE} is missing: run scripts/bundle.sh --linux`);
    home = makeHome();
    installed = path.join(home.path, 'Extensions', 'quorbit-mcp');
    assert.equal(await mcpb.unpackExtension({ mcpbPath: BUNDLE, outputDir: installed, silent: true }), true);
    manifest = JSON.parse(fs.readFileSync(path.join(installed, 'manifest.json'), 'utf8'));
    const binary = path.join(installed, manifest.server.entry_point);
    if (process.env.QM_BUNDLE === undefined && !fs.readFileSync(binary).equals(fs.readFileSync(BIN))) {
      throw new Error(`${BUNDLE} holds another build than ${BIN}: run scripts/bundle.sh --linux`);
    }
    version = JSON.parse(execFileSync(binary, ['version', '--json'], { env: { PATH: process.env.PATH } }));

    key = newKey();
    app = new StandInApp({
      home: home.path,
      key,
      endpointName: version.namespace === 'release' ? 'endpoint.json' : 'endpoint-dev.json',
    });
    app.addFile({ space: 'sp_work', id: 'f_report', name: 'report', fileExt: 'pdf', mediaType: 'application/pdf', bytes: randomBytes(64 * 1024) });
    await app.start();
  });
  after(async () => {
    await app?.stop();
    home?.remove();
  });

  test('the manifest is one a host accepts on this platform, for the build inside', () => {
    const schema = mcpb.MANIFEST_SCHEMAS[manifest.manifest_version];
    assert.ok(schema, `manifest_version ${manifest.manifest_version} is one the tool knows`);
    const parsed = schema.safeParse(manifest);
    assert.ok(parsed.success, JSON.stringify(parsed.error?.issues));
    assert.ok(manifest.compatibility.platforms.includes(process.platform), 'a host installs it only on a listed platform');
    assert.equal(manifest.version, version.version.replace(/^v/, ''));
    assert.equal(manifest.server.mcp_config.command, `\${__dirname}/${manifest.server.entry_point}`);
    assert.ok(fs.statSync(path.join(installed, manifest.server.entry_point)).mode & 0o100, 'the binary is executable');
  });

  test('a host that follows the required settings does not start it without the key', async () => {
    assert.equal(await configFor({ files_dir: home.files }), undefined);
    assert.equal(await configFor({ api_key: '', files_dir: home.files }), undefined);
  });

  const sessions = [
    {
      name: 'the key and the folder given',
      settings: () => ({ api_key: key, files_dir: home.files }),
      folderEnv: () => home.files,
      folder: () => fs.realpathSync(home.files),
    },
    {
      // The host leaves the unfilled placeholder; the program takes it for
      // no folder and makes a temporary one, which the tools name.
      name: 'the folder left out',
      settings: () => ({ api_key: key }),
      folderEnv: () => '${user_config.files_dir}',
      folder: (saved) => {
        const dir = path.dirname(saved);
        assert.match(dir, new RegExp(`^${fs.realpathSync(home.tmp)}/quorbit-mcp-files-[0-9a-f]{16}$`));
        return dir;
      },
    },
  ];
  for (const c of sessions) {
    test(`${c.name}: tools, a call, a download and an upload`, async () => {
      const config = await configFor(c.settings());
      assert.deepEqual(config.args, ['serve', '--tier', 'full']);
      assert.equal(config.command, path.join(installed, 'server', 'quorbit-mcp'));
      assert.deepEqual(config.env, { QUORBIT_API_KEY: key, QUORBIT_MCP_FILES_DIR: c.folderEnv() });

      const relay = await startRelay({ home, launch: launch(config) });
      try {
        const { tools } = await relay.client.listTools(undefined, opts);
        const names = tools.map((t) => t.name);
        assert.deepEqual(names, [...app.tools('full'), 'download_file', 'upload_local_file']);
        for (const t of manifest.tools) assert.ok(names.includes(t.name), `${t.name}, which the manifest declares, is listed`);

        const calls = app.toolCalls.length;
        const echo = await relay.client.callTool({ name: 'echo', arguments: { text: 'from the bundle' } }, undefined, opts);
        assert.equal(resultText(echo), 'echo: from the bundle');
        assert.deepEqual(app.toolCalls.slice(calls), [{ tier: 'full', name: 'echo', args: { text: 'from the bundle' } }]);

        const down = await relay.client.callTool(
          { name: 'download_file', arguments: { space_id: 'sp_work', file_id: 'f_report' } },
          undefined,
          opts,
        );
        assert.equal(down.isError, undefined, resultText(down));
        const saved = down.structuredContent.path;
        const folder = c.folder(saved);
        assert.equal(path.dirname(saved), folder);
        assert.ok(tools.find((t) => t.name === 'download_file').description.includes(folder), 'the tool names the folder');
        assert.ok(tools.find((t) => t.name === 'upload_local_file').description.includes(folder));
        const bytes = app.files.get('sp_work/f_report').bytes;
        assert.equal(sha256(fs.readFileSync(saved)), sha256(bytes));

        const uploads = app.uploads.length;
        const up = await relay.client.callTool(
          { name: 'upload_local_file', arguments: { space_id: 'sp_home', path: path.basename(saved) } },
          undefined,
          opts,
        );
        assert.equal(up.isError, undefined, resultText(up));
        assert.equal(app.uploads.length, uploads + 1);
        assert.equal(app.uploads.at(-1).sha256, sha256(bytes));
        assert.equal(app.uploads.at(-1).filename, path.basename(saved));

        assert.ok(!JSON.stringify(relay.transport.received).includes(key));
        assert.ok(!relay.stderr().includes(key));
      } finally {
        await relay.close();
      }
    });
  }

  test('the key left out: the client is told, and nothing reaches the app', async () => {
    // A host that lets the user skip the key starts the program with the
    // key's placeholder unfilled: the tool's function computes that launch
    // once the setting is not required.
    const lenient = structuredClone(manifest);
    lenient.user_config.api_key.required = false;
    const config = await configFor({ files_dir: home.files }, lenient);
    assert.deepEqual(config.env, { QUORBIT_API_KEY: '${user_config.api_key}', QUORBIT_MCP_FILES_DIR: home.files });

    const requests = app.log.length;
    const relay = await startRelay({ home, launch: launch(config), connect: false });
    try {
      await assert.rejects(relay.client.connect(relay.transport, opts), (e) => {
        assert.equal(e.code, -32001);
        assert.ok(e.message.includes(NO_KEY), e.message);
        return true;
      });
    } finally {
      await relay.close();
    }
    assert.deepEqual(app.log.slice(requests), [], 'the app received no request');
  });
});

describe('the manifest made for a build', () => {
  const template = JSON.parse(fs.readFileSync(path.join(REPO, 'packaging', 'manifest.json'), 'utf8'));

  test('takes the version the build reports, without its "v"', () => {
    const cases = [
      ['v0.1.0', '0.1.0'],
      ['0.1.0', '0.1.0'],
      ['v2.10.3-rc.1+build.7', '2.10.3-rc.1+build.7'],
    ];
    for (const [text, want] of cases) assert.equal(bundleVersion(text), want, text);
  });

  test('refuses a version a host could not compare', () => {
    for (const text of ['', 'v', 'dev', 'v1.2', 'vv1.2.3', '01.2.3', 'v1.2.3-', '1.2.3 ']) {
      assert.throws(() => bundleVersion(text), /not a semantic version/, JSON.stringify(text));
    }
  });

  test('names the platform of the binary and keeps the rest of the template', () => {
    for (const platform of ['darwin', 'linux']) {
      const m = bundleManifest(template, 'v1.4.0', platform);
      assert.equal(m.version, '1.4.0');
      assert.deepEqual(m.compatibility.platforms, [platform]);
      const { version, compatibility, ...rest } = m;
      const { compatibility: _, ...templateRest } = template;
      assert.deepEqual(rest, templateRest);
    }
    assert.deepEqual(template.compatibility.platforms, ['darwin'], 'the template is the macOS bundle');
    assert.throws(() => bundleManifest(template, 'v1.4.0', 'win32'), /unknown platform/);
    assert.throws(() => bundleManifest({ ...template, version: '0.0.1' }, 'v1.4.0', 'darwin'), /must not carry a version/);
  });
});

