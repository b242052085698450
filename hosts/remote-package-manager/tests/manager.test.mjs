// The manager against a loopback mirror: what it installs, refuses and
// switches, as the desktop sees it (exit status, standard output, the last
// "REMOTE_ERROR " line and the progress lines).
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const script = path.join(here, '..', 'remote-package-manager.mjs');
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'ostrel-rpm-'));
const mirrorDir = path.join(work, 'mirror');
let mirror;
let mirrorInfo;

function sample(version, archive = 'normal', extra = {}) {
  return {
    packageId: 'ostrel.sample', version, archive,
    files: { 'sources/sample/manifest.json': `{"packageId":"ostrel.sample","version":"${version}"}\n`, ...extra },
  };
}

function serve(config) {
  fs.writeFileSync(path.join(mirrorDir, 'mirror.json'), JSON.stringify({ signature: 'good', ...config }));
}

function stateRoot(name) {
  const root = path.join(work, name);
  fs.mkdirSync(root, { mode: 0o700 });
  return fs.realpathSync(root);
}

// One run; `onLine` sees each standard-error line as it arrives.
function run(root, verb, args = [], onLine = () => {}) {
  return new Promise((resolve) => {
    const child = spawn(process.execPath, [script, verb, '--state-root', root, '--trust-config', mirrorInfo.trust, ...args], {
      env: { PATH: '/usr/bin:/bin', HOME: root, TMPDIR: root, OSTREL_TEST_CONNECT_TO: mirrorInfo.connectTo, OSTREL_TEST_CA_FILE: mirrorInfo.ca },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let out = '';
    let err = '';
    let pending = '';
    child.stdout.on('data', (d) => { out += d; });
    child.stderr.on('data', (d) => {
      err += d;
      pending += d;
      let at;
      while ((at = pending.indexOf('\n')) >= 0) {
        onLine(pending.slice(0, at));
        pending = pending.slice(at + 1);
      }
    });
    child.on('close', (code) => {
      const errors = err.split('\n').filter((l) => l.startsWith('REMOTE_ERROR '));
      resolve({ code, out: code === 0 ? JSON.parse(out) : out, error: errors.at(-1)?.slice(13), err });
    });
  });
}

const install = (root, version, mirrorName = 'china', onLine) =>
  run(root, 'install', ['--package-id', 'ostrel.sample', '--version', version, '--mirror', mirrorName,
    '--repair-after-drain', 'no', '--cancel-file', path.join(root, '.cancel')], onLine);

before(async () => {
  mirror = spawn(process.execPath, [path.join(here, 'mirror.mjs'), mirrorDir], { stdio: ['pipe', 'pipe', 'inherit'] });
  mirrorInfo = await new Promise((resolve) => {
    let text = '';
    mirror.stdout.on('data', (d) => {
      text += d;
      if (text.includes('\n')) resolve(JSON.parse(text));
    });
  });
});

after(() => {
  mirror.stdin.end();
  fs.rmSync(work, { recursive: true, force: true });
});

describe('remote package manager', () => {
  it('installs with progress, stages an update, promotes and rolls back', async () => {
    serve({ packages: [sample('1.0.0'), sample('1.1.0')] });
    const root = stateRoot('cycle');
    const lines = [];
    const first = await install(root, '1.0.0', 'china', (line) => lines.push(line));
    assert.equal(first.code, 0, first.err);
    assert.equal(first.out.staged, false);
    assert.equal(first.out.version, '1.0.0');
    assert.ok(first.out.root.startsWith(path.join(root, 'packages')));
    assert.deepEqual(first.out.sourceRoots, [path.join(first.out.root, 'sources', 'sample')]);
    assert.deepEqual(first.out.runtime, {});
    const phases = lines.filter((l) => l.startsWith('REMOTE_PHASE ')).map((l) => l.slice(13));
    assert.deepEqual(phases, ['catalog', 'downloading', 'verifying', 'committing']);
    const progress = lines.filter((l) => l.startsWith('REMOTE_PROGRESS ')).map((l) => l.slice(16).split(' ').map(Number));
    assert.ok(progress.length > 0);
    assert.equal(progress.at(-1)[0], progress.at(-1)[1]);
    assert.equal((fs.statSync(path.join(root, 'packages')).mode & 0o777), 0o700);

    const resolved = await run(root, 'resolve');
    assert.equal(resolved.code, 0, resolved.err);
    assert.deepEqual(resolved.out, [{ packageId: 'ostrel.sample', root: first.out.root, sourceRoots: first.out.sourceRoots, runtime: {} }]);

    const update = await install(root, '1.1.0', 'overseas');
    assert.equal(update.code, 0, update.err);
    assert.equal(update.out.staged, true);
    const check = await run(root, 'check-promote', ['--package-id', 'ostrel.sample']);
    assert.equal(check.out.version, '1.1.0');
    assert.equal(check.out.root, update.out.root);
    assert.equal((await run(root, 'resolve')).out[0].root, first.out.root, 'a staged version is not active yet');
    assert.equal((await run(root, 'promote', ['--package-id', 'ostrel.sample'])).code, 0);
    assert.equal((await run(root, 'resolve')).out[0].root, update.out.root);

    const back = await run(root, 'check-rollback', ['--package-id', 'ostrel.sample']);
    assert.equal(back.out.version, '1.0.0');
    assert.equal((await run(root, 'rollback', ['--package-id', 'ostrel.sample'])).code, 0);
    assert.equal((await run(root, 'resolve')).out[0].root, first.out.root);

    const offers = await run(root, 'offers');
    assert.equal(offers.code, 0, offers.err);
    assert.deepEqual(offers.out.packages[0].installed, { current: '1.0.0', previous: '1.1.0', staged: null });
    assert.deepEqual(offers.out.packages[0].versions.map((v) => v.version), ['1.0.0', '1.1.0']);
  });

  it('refuses what the catalogue and the mirror do not vouch for', async () => {
    const cases = [
      { name: 'tampered archive', config: { packages: [sample('2.0.0', 'tampered')] }, version: '2.0.0', code: 'REMOTE_ARCHIVE_INTEGRITY' },
      { name: 'bad signature', config: { signature: 'bad', packages: [sample('2.0.0')] }, version: '2.0.0', code: 'REMOTE_CATALOG_SIGNATURE_INVALID' },
      { name: 'missing archive', config: { packages: [sample('2.0.0', 'missing')] }, version: '2.0.0', code: 'REMOTE_ARCHIVE_NOT_FOUND' },
      { name: 'version not listed', config: { packages: [sample('2.0.0')] }, version: '2.0.1', code: 'REMOTE_VERSION_UNKNOWN' },
      { name: 'version outside the grammar', config: { packages: [sample('2.0.0')] }, version: '../2.0.0', code: 'REMOTE_SELECTION_INVALID' },
      { name: 'escaping archive', config: { packages: [sample('2.0.0', 'normal', { '../evil': 'x' })] }, version: '2.0.0', code: 'REMOTE_ARCHIVE_INVALID' },
      { name: 'a file and a folder of one name', config: { packages: [sample('2.0.0', 'normal', { 'sources/sample/x': 'a', 'sources/sample/x/y': 'b' })] }, version: '2.0.0', code: 'REMOTE_ARCHIVE_INVALID' },
      { name: 'gzip inflating past the limit', config: { packages: [sample('2.0.0', 'gzip-bomb')] }, version: '2.0.0', code: 'REMOTE_ARCHIVE_INVALID' },
    ];
    for (const item of cases) {
      serve(item.config);
      const root = stateRoot(`refuse-${item.name.replace(/ /g, '-')}`);
      const result = await install(root, item.version);
      assert.equal(result.code, 1, item.name);
      assert.equal(result.error, item.code, `${item.name}: ${result.err}`);
      assert.deepEqual((await run(root, 'resolve')).out, [], item.name);
      const tmp = path.join(root, 'tmp');
      assert.deepEqual(fs.existsSync(tmp) ? fs.readdirSync(tmp) : [], [], item.name);
    }
  });

  it('stops a download when the cancel file appears', async () => {
    serve({ packages: [sample('3.0.0', 'stall', { 'sources/sample/big.txt': 'x'.repeat(200_000) })] });
    const root = stateRoot('cancel');
    const result = await install(root, '3.0.0', 'china', (line) => {
      if (line.startsWith('REMOTE_PROGRESS ')) fs.writeFileSync(path.join(root, '.cancel'), '');
    });
    assert.equal(result.error, 'REMOTE_CANCELLED', result.err);
    assert.deepEqual((await run(root, 'resolve')).out, []);
  });

  it('takes over a lock whose holder is gone, also when a later process has its pid', async () => {
    serve({ packages: [sample('5.0.0')] });
    const root = stateRoot('stale-lock');
    assert.equal((await install(root, '5.0.0')).code, 0);
    const gone = spawn(process.execPath, ['-e', '']);
    await new Promise((resolve) => gone.on('close', resolve));
    // A holder that ended but whose parent never reaps it: a zombie.
    // The keeper outlives the test however slowly it runs; it is killed at the end.
    const keeper = spawn('/bin/sh', ['-c', 'sleep 0.1 & echo $!; exec sleep 600'], { stdio: ['ignore', 'pipe', 'ignore'] });
    const zombie = await new Promise((resolve) => keeper.stdout.once('data', (d) => resolve(Number.parseInt(String(d), 10))));
    const state = () => { try { return fs.readFileSync(`/proc/${zombie}/stat`, 'utf8').split(') ')[1][0]; } catch { return ''; } };
    const zombieBy = Date.now() + 60_000;
    while (state() !== 'Z' && Date.now() < zombieBy) await new Promise((resolve) => setTimeout(resolve, 10));
    assert.equal(state(), 'Z', 'the holder never became a zombie');
    const holders = [
      { name: 'a process that ended', text: String(gone.pid) },
      { name: 'a process that ended and is not reaped', text: String(zombie) },
      { name: 'a live process started after the holder', text: `${process.pid} 1` },
      { name: 'a holder killed before it wrote its pid', text: '' },
    ];
    for (const holder of holders) {
      fs.writeFileSync(path.join(root, '.lock'), holder.text, { mode: 0o600 });
      const resolved = await run(root, 'resolve');
      assert.equal(resolved.code, 0, `${holder.name}: ${resolved.err}`);
      assert.equal(resolved.out.length, 1, holder.name);
      assert.ok(!fs.existsSync(path.join(root, '.lock')), `${holder.name}: the lock is released`);
      assert.deepEqual(fs.readdirSync(root).filter((n) => n.startsWith('.lock')), [], holder.name);
    }
    keeper.kill('SIGKILL');
  });

  it('removes cut downloads and the versions the state no longer names', async () => {
    serve({ packages: [sample('6.0.0'), sample('6.1.0'), sample('6.2.0')] });
    const root = stateRoot('prune');
    assert.equal((await install(root, '6.0.0')).code, 0);
    for (const version of ['6.1.0', '6.2.0']) {
      assert.equal((await install(root, version)).code, 0);
      assert.equal((await run(root, 'promote', ['--package-id', 'ostrel.sample'])).code, 0);
    }
    // What runs killed mid-way leave: a cut download, an extraction, a
    // version folder committed but never recorded.
    const tmp = path.join(root, 'tmp');
    fs.writeFileSync(path.join(tmp, '0b5e8a52-5d59-4f3c-9d55-1f4c1d7b2a11.part'), 'x'.repeat(4096));
    fs.mkdirSync(path.join(tmp, '0b5e8a52-5d59-4f3c-9d55-1f4c1d7b2a12', 'sources'), { recursive: true });
    const versions = path.join(root, 'packages', 'ostrel.sample', 'versions');
    fs.mkdirSync(path.join(versions, '0b5e8a52-5d59-4f3c-9d55-1f4c1d7b2a13'));
    const resolved = await run(root, 'resolve');
    assert.equal(resolved.code, 0, resolved.err);
    assert.deepEqual(fs.readdirSync(tmp), []);
    const state = JSON.parse(fs.readFileSync(path.join(root, 'packages', 'ostrel.sample', 'state.json'), 'utf8'));
    assert.deepEqual([state.current.version, state.previous.version], ['6.2.0', '6.1.0']);
    const kept = [state.current.dir, state.previous.dir].flatMap((d) => [d, `${d}.files.json`]).sort();
    assert.deepEqual(fs.readdirSync(versions).sort(), kept);
    const back = await run(root, 'rollback', ['--package-id', 'ostrel.sample']);
    assert.equal(back.code, 0, back.err);
    assert.equal((await run(root, 'resolve')).out[0].root, fs.realpathSync(path.join(versions, state.previous.dir)));
  });

  it('resolve re-hashes the active files and checks the state directory', async () => {
    serve({ packages: [sample('4.0.0')] });
    const root = stateRoot('rehash');
    const installed = await install(root, '4.0.0');
    assert.equal(installed.code, 0, installed.err);
    const manifest = path.join(installed.out.sourceRoots[0], 'manifest.json');
    fs.appendFileSync(manifest, ' ');
    assert.equal((await run(root, 'resolve')).error, 'REMOTE_PACKAGE_INTEGRITY');
    fs.writeFileSync(manifest, '{"packageId":"ostrel.sample","version":"4.0.0"}\n');
    assert.equal((await run(root, 'resolve')).code, 0);
    fs.writeFileSync(path.join(installed.out.sourceRoots[0], 'added.mjs'), 'export {};\n');
    assert.equal((await run(root, 'resolve')).error, 'REMOTE_PACKAGE_INTEGRITY', 'an added file is refused');
    fs.rmSync(path.join(installed.out.sourceRoots[0], 'added.mjs'));
    fs.chmodSync(root, 0o755);
    assert.equal((await run(root, 'resolve')).error, 'REMOTE_STATE_INVALID');
    fs.chmodSync(root, 0o700);
    assert.equal((await run(root, 'resolve')).code, 0);
  });
});
