// The bundle's manifest.json, made from packaging/manifest.json for one
// build: the version is the build's own (the text the version command
// reports, QM_VERSION, without its leading "v"), so that the two cannot
// drift, and the platform is the one of the binary inside.
//
//   node packaging/manifest.mjs VERSION PLATFORM > manifest.json
//
// VERSION: the build's version text, e.g. v0.1.0. PLATFORM: darwin for the
// universal macOS binary, linux for the test bundle around a Linux build.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const TEMPLATE = path.join(path.dirname(fileURLToPath(import.meta.url)), 'manifest.json');

// A semantic version (semver.org 2.0.0): hosts compare bundle versions to
// offer updates, so anything else is refused rather than shipped.
const SEMVER =
  /^(0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*)(?:-((?:0|[1-9]\d*|\d*[a-zA-Z-][0-9a-zA-Z-]*)(?:\.(?:0|[1-9]\d*|\d*[a-zA-Z-][0-9a-zA-Z-]*))*))?(?:\+([0-9a-zA-Z-]+(?:\.[0-9a-zA-Z-]+)*))?$/;

export const PLATFORMS = ['darwin', 'linux'];

// The manifest version for a build's version text: one leading "v" goes.
// Throws when what remains is not a semantic version.
export function bundleVersion(text) {
  const v = text.startsWith('v') ? text.slice(1) : text;
  if (!SEMVER.test(v)) throw new Error(`the build's version ${JSON.stringify(text)} is not a semantic version (such as v1.2.3)`);
  return v;
}

// The template with the build's version and the binary's platform. The
// template carries no version of its own: one there would go stale.
export function bundleManifest(template, versionText, platform) {
  if ('version' in template) throw new Error('the manifest template must not carry a version: it comes from the build');
  if (!PLATFORMS.includes(platform)) throw new Error(`unknown platform ${JSON.stringify(platform)}: one of ${PLATFORMS.join(', ')}`);
  const out = {};
  for (const [k, v] of Object.entries(template)) {
    out[k] = v;
    if (k === 'name') out.version = bundleVersion(versionText);
  }
  if (!('version' in out)) throw new Error('the manifest template has no name');
  out.compatibility = { ...template.compatibility, platforms: [platform] };
  return out;
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const [versionText, platform] = process.argv.slice(2);
  if (versionText === undefined || platform === undefined) {
    process.stderr.write('usage: node packaging/manifest.mjs VERSION PLATFORM\n');
    process.exit(2);
  }
  try {
    const template = JSON.parse(fs.readFileSync(TEMPLATE, 'utf8'));
    process.stdout.write(JSON.stringify(bundleManifest(template, versionText, platform), null, 2) + '\n');
  } catch (err) {
    process.stderr.write(`manifest: ${err.message}\n`);
    process.exit(1);
  }
}
