// The npm package as a user gets it: packed, installed into a fresh project with no network and
// an empty cache, then used from Node (golden databases, refusals, names, files small and
// large, failures), its types compiled by TypeScript, its browser entry loaded.
//
//   node --test tests/npm/package_test.mjs   (after the web preset's build; the native program,
//                                             build/native/palmconv, is compared where built)
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath, pathToFileURL } from 'node:url';

const top = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const folder = path.join(top, 'build/web/npm/package');
const golden = path.join(top, 'tests/golden');
const nativeProgram = path.join(top, 'build/native/palmconv');
const version = /project\(palmconv VERSION ([0-9.]+)/.exec(
  fs.readFileSync(path.join(top, 'CMakeLists.txt'), 'utf8'))[1];
const tsc = path.join(top, 'tests/npm/node_modules/.bin/tsc');
// The page tests' Playwright, installed by their lockfile (scripts/test installs it first).
const playwright = path.join(top, 'tests/web/node_modules/playwright-core');
const chromium = process.env.CHROMIUM ?? '/usr/bin/chromium';

const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'palmconv-npm-'));
const project = path.join(scratch, 'project');
let palmconv;
let tarball;

// npm with no network at all and a cache of its own, empty.
function npm(args, cwd) {
  return execFileSync('npm', args, {
    cwd,
    encoding: 'utf8',
    stdio: ['ignore', 'pipe', 'pipe'],
    env: {
      ...process.env,
      npm_config_cache: path.join(scratch, 'npm-cache'),
      npm_config_offline: 'true',
      npm_config_update_notifier: 'false',
      npm_config_audit: 'false',
      npm_config_fund: 'false',
      npm_config_registry: 'http://127.0.0.1:9/',
    },
  });
}

before(async () => {
  assert.ok(fs.existsSync(path.join(folder, 'package.json')),
    `${folder} is missing: build it with cmake --preset web && cmake --build --preset web`);
  const packed = path.join(scratch, 'packed');
  fs.mkdirSync(packed);
  npm(['pack', '--pack-destination', packed, folder], scratch);
  tarball = path.join(packed, `palmconv-${version}.tgz`);
  assert.ok(fs.existsSync(tarball), `npm pack made ${fs.readdirSync(packed)}`);
  fs.mkdirSync(project);
  fs.writeFileSync(path.join(project, 'package.json'),
    JSON.stringify({ name: 'scratch', private: true, type: 'module' }));
  npm(['install', tarball], project);
  // Through the package's name, so that its exports map (and the "node" condition) is used.
  fs.writeFileSync(path.join(project, 'load.mjs'), "export * from 'palmconv';\n");
  palmconv = await import(pathToFileURL(path.join(project, 'load.mjs')));
});

after(() => fs.rmSync(scratch, { recursive: true, force: true }));

// A fresh folder for one case.
let cases = 0;
function caseFolder() {
  const dir = path.join(scratch, `case-${++cases}`);
  fs.mkdirSync(dir);
  return dir;
}

// Runs `script` (an ES module's text) in a child Node in the scratch project, its standard
// output parsed as JSON; `shell` starts it (ulimit and the like).
function child(script, shell = '') {
  const file = path.join(project, `child-${++cases}.mjs`);
  fs.writeFileSync(file, script);
  const done = spawnSync('sh', ['-c', `${shell} exec node "$0"`, file], { encoding: 'utf8' });
  assert.equal(done.status, 0, done.stderr);
  return JSON.parse(done.stdout);
}

// The error a call throws, for comparing its message and code.
function thrown(call) {
  try {
    call();
  } catch (error) {
    return error;
  }
  assert.fail('no error was thrown');
}

function refusal(error) {
  assert.ok(error instanceof Error);
  assert.ok(error instanceof palmconv.PalmconvError);
  return { code: error.code, message: error.message };
}

const messages = {
  PALMCONV_FILE_NOT_FOUND: 'error: file not found',
  PALMCONV_INVALID_PDB: 'error: invalid pdb file',
  PALMCONV_OUTPUT_NOT_FOUND: 'error: output file not found',
  PALMCONV_OUTPUT_NOT_WRITTEN: 'error: output file not written',
};
function expected(code) {
  return { code, message: messages[code] };
}

const sha256 = (file) => createHash('sha256').update(fs.readFileSync(file)).digest('hex');

// A database of `records` text records of `size` bytes each (bench/make_database.py).
function makeDatabase(file, records, size = 4096) {
  execFileSync('python3', [path.join(top, 'bench/make_database.py'), file, String(records),
    String(size)]);
}

describe('the package', () => {
  test('packs to palmconv-<version>.tgz with its files only, and installs with no dependencies', () => {
    const listed = execFileSync('tar', ['-tzf', tarball], { encoding: 'utf8' }).split('\n')
      .filter(Boolean).sort();
    assert.deepEqual(listed, ['LICENSE', 'README.md', 'THIRD-PARTY-NOTICES.txt', 'api.cjs',
      'api.js', 'browser.js', 'convert_worker.cjs', 'index.d.cts', 'index.d.ts', 'node.cjs',
      'node.js', 'package.json', 'palmconv_node.cjs', 'palmconv_npm.js', 'promises.cjs',
      'promises.d.cts', 'promises.d.ts', 'promises.js']
      .map((name) => `package/${name}`).sort());
    const manifest = JSON.parse(fs.readFileSync(path.join(folder, 'package.json'), 'utf8'));
    assert.equal(manifest.name, 'palmconv');
    assert.equal(manifest.version, version);
    assert.equal(manifest.dependencies, undefined);
    assert.deepEqual(fs.readdirSync(path.join(project, 'node_modules')).filter((n) => !n.startsWith('.')),
      ['palmconv']);
    // The WebAssembly is inside the glue code: nothing is fetched or read beside it.
    for (const name of ['palmconv_npm.js', 'palmconv_node.cjs']) {
      const glue = fs.readFileSync(path.join(folder, name), 'utf8');
      assert.match(glue, /data:application\/octet-stream;base64,AGFzbQ/, name);
      assert.doesNotMatch(glue, /process\["on"\]/, `${name} must leave the process's handlers alone`);
    }
  });

  test('converts every golden database byte for byte', () => {
    for (const name of fs.readdirSync(path.join(golden, 'decode')).filter((n) => n.endsWith('.pdb'))) {
      const input = fs.readFileSync(path.join(golden, 'decode', name));
      const want = fs.readFileSync(path.join(golden, 'decode', name.replace(/\.pdb$/, '.hdb')));
      const got = palmconv.convert(new Uint8Array(input.buffer, input.byteOffset, input.length));
      assert.ok(got instanceof Uint8Array, name);
      assert.ok(Buffer.from(got).equals(want), name);
      // A Buffer is a Uint8Array too.
      assert.ok(Buffer.from(palmconv.convert(input)).equals(want), name);
    }
  });

  test('refuses every reject with the program\'s message and status', () => {
    for (const name of fs.readdirSync(path.join(golden, 'reject'))) {
      const input = fs.readFileSync(path.join(golden, 'reject', name));
      assert.deepEqual(refusal(thrown(() => palmconv.convert(input))),
        expected('PALMCONV_INVALID_PDB'), name);
    }
  });

  test('every refusal in the table gives its reason, for bytes and for files, in both forms', async () => {
    const table = JSON.parse(fs.readFileSync(path.join(top, 'tests/refusals.json'), 'utf8')).cases;
    const promises = await import(pathToFileURL(path.join(project, 'node_modules/palmconv/promises.js')));
    const faces = (c) => c.faces ?? ['program', 'file', 'memory', 'page'];
    const layOut = (c) => {
      const dir = caseFolder();
      const name = c.as ?? 'book.pdb';
      if (c.setup === 'folder') fs.mkdirSync(path.join(dir, name));
      else if (c.file !== null) fs.copyFileSync(path.join(golden, c.file), path.join(dir, name));
      if (c.setup === 'read_only') fs.chmodSync(path.join(dir, name), 0o444);
      if (c.setup === 'output_folder') fs.mkdirSync(path.join(dir, 'book.hdb'));
      return { dir, name };
    };
    const told = (error) => ({ code: error.code, message: error.message, reason: error.reason,
                               text: String(error) });
    const want = (c) => ({ code: Object.keys(messages).find((k) => messages[k] === c.message),
                           message: c.message, reason: c.reason,
                           text: `PalmconvError: ${c.message}: ${c.reason}` });
    const home = process.cwd();
    for (const c of table) {
      if (faces(c).includes('memory')) {
        const input = fs.readFileSync(path.join(golden, c.file));
        assert.deepEqual(told(thrown(() => palmconv.convert(input))), want(c), `memory: ${c.name}`);
      }
      if (!faces(c).includes('file')) continue;
      for (const form of ['sync', 'promises']) {
        const { dir, name } = layOut(c);
        process.chdir(dir);
        try {
          const error = form === 'sync' ? thrown(() => palmconv.convertFile(name))
            : await promises.convertFile(name).then(() => assert.fail('converted'), (e) => e);
          assert.deepEqual(told(error), want(c), `${form}: ${c.name}`);
        } finally {
          process.chdir(home);
        }
      }
    }
  });

  test('takes only a Uint8Array, and stays usable after a refusal', () => {
    for (const wrong of ['story.pdb', [1, 2, 3], new ArrayBuffer(8), null]) {
      assert.throws(() => palmconv.convert(wrong), TypeError);
    }
    assert.throws(() => palmconv.outputName(42), TypeError);
    const input = fs.readFileSync(path.join(golden, 'decode/one_record.pdb'));
    assert.ok(Buffer.from(palmconv.convert(input)).equals(
      fs.readFileSync(path.join(golden, 'decode/one_record.hdb'))));
  });

  test('names outputs by the path rule, with / between folders', () => {
    const table = [
      ['story.pdb', 'story.hdb'],
      ['/books/STORY.PDB', '/books/STORY.hDB'],
      ['notes.txt', 'notes.hxt'],
      ['data/book', 'data/bhok'],
      ['x.hdb', 'x.hdb'],
      ['abc', 'hbc'],
      ['dir/abc', 'dir/hbc'],
      ['книга.pdb', 'книга.hdb'],
      ['back\\slash', 'back\\slhsh'],
      ['C:abc', 'C:hbc'],
      ['story (2).pdb', 'story (2).hdb'],
      ['ab', null],
      ['notes/ab', null],
      ['ab/c', null],
      ['./x', null],
      ['dir/', null],
      ['', null],
      ['小说', null],
      ['dir/книга', null],
      ['é.x', null],
      ['x\u{1F4D6}', null],
      ['a\0b.pdb', 'a\0b.hdb'],
    ];
    for (const [name, want] of table) assert.equal(palmconv.outputName(name), want, name);
  });

  test('names outputs as the program does', { skip: !fs.existsSync(nativeProgram) && 'no native program' }, () => {
    // The program's output for a file of each name, found by converting it.
    const dir = caseFolder();
    const input = fs.readFileSync(path.join(golden, 'decode/one_record.pdb'));
    for (const name of ['story.pdb', 'notes.txt', 'book', 'abc', 'ab', 'x', 'книга.pdb', '小说',
      'a b.PDB', 'x.hdb', 'è.pd']) {
      const sub = fs.mkdtempSync(path.join(dir, 'n-'));
      fs.writeFileSync(path.join(sub, name), input);
      const done = spawnSync(nativeProgram, [name], { cwd: sub, encoding: 'utf8' });
      const made = fs.readdirSync(sub).filter((n) => n !== name);
      const program = done.status === 0 ? (made.length === 1 ? made[0] : name) : null;
      assert.equal(palmconv.outputName(name), program, name);
    }
  });

  test('convertFile converts beside the input by default, or into the path given', () => {
    const dir = caseFolder();
    for (const name of fs.readdirSync(path.join(golden, 'decode')).filter((n) => n.endsWith('.pdb'))) {
      fs.copyFileSync(path.join(golden, 'decode', name), path.join(dir, name));
      const output = palmconv.convertFile(path.join(dir, name));
      assert.equal(output, path.join(dir, name.replace(/\.pdb$/, '.hdb')));
      assert.ok(fs.readFileSync(output).equals(
        fs.readFileSync(path.join(golden, 'decode', name.replace(/\.pdb$/, '.hdb')))), name);
    }
    const input = path.join(golden, 'decode/worked_example.pdb');
    const elsewhere = path.join(dir, 'other name.bin');
    assert.equal(palmconv.convertFile(input, elsewhere), elsewhere);
    assert.ok(fs.readFileSync(elsewhere).equals(fs.readFileSync(input.replace(/pdb$/, 'hdb'))));
    // Nothing else is left: no temporary file.
    assert.equal(fs.readdirSync(dir).filter((n) => n.startsWith('.')).length, 0);
  });

  test('convertFile replaces an old output whole, keeping its mode, through a link', () => {
    const dir = caseFolder();
    const want = fs.readFileSync(path.join(golden, 'decode/worked_example.hdb'));
    fs.copyFileSync(path.join(golden, 'decode/worked_example.pdb'), path.join(dir, 'w.pdb'));
    fs.writeFileSync(path.join(dir, 'w.hdb'), 'an old output, longer than the new one '.repeat(100));
    fs.chmodSync(path.join(dir, 'w.hdb'), 0o640);
    palmconv.convertFile(path.join(dir, 'w.pdb'));
    assert.ok(fs.readFileSync(path.join(dir, 'w.hdb')).equals(want));
    assert.equal(fs.statSync(path.join(dir, 'w.hdb')).mode & 0o777, 0o640);

    // A link at the output's path is written through; the link stays.
    fs.mkdirSync(path.join(dir, 'real'));
    fs.writeFileSync(path.join(dir, 'real/target.hdb'), 'old');
    fs.symlinkSync('real/target.hdb', path.join(dir, 'link.hdb'));
    palmconv.convertFile(path.join(dir, 'w.pdb'), path.join(dir, 'link.hdb'));
    assert.ok(fs.lstatSync(path.join(dir, 'link.hdb')).isSymbolicLink());
    assert.ok(fs.readFileSync(path.join(dir, 'real/target.hdb')).equals(want));

    // An input already named as its output is replaced by its conversion.
    fs.copyFileSync(path.join(golden, 'decode/worked_example.pdb'), path.join(dir, 'x.hdb'));
    assert.equal(palmconv.convertFile(path.join(dir, 'x.hdb')), path.join(dir, 'x.hdb'));
    assert.ok(fs.readFileSync(path.join(dir, 'x.hdb')).equals(want));
  });

  test('convertFile refuses with the program\'s messages, leaving no output and old ones as they were', () => {
    const dir = caseFolder();
    const good = path.join(golden, 'decode/worked_example.pdb');
    const listing = () => fs.readdirSync(dir).sort();

    assert.deepEqual(refusal(thrown(() => palmconv.convertFile(path.join(dir, 'missing.pdb')))),
      expected('PALMCONV_FILE_NOT_FOUND'));
    assert.equal(thrown(() => palmconv.convertFile(path.join(dir, 'missing.pdb'))).cause.code, 'ENOENT');
    fs.mkdirSync(path.join(dir, 'folder.pdb'));
    assert.deepEqual(refusal(thrown(() => palmconv.convertFile(path.join(dir, 'folder.pdb')))),
      expected('PALMCONV_FILE_NOT_FOUND'));

    // An invalid input: no output, no temporary file, the old output untouched.
    fs.copyFileSync(path.join(golden, 'reject/record_past_end.pdb'), path.join(dir, 'bad.pdb'));
    fs.writeFileSync(path.join(dir, 'bad.hdb'), 'old output');
    const before = listing();
    assert.deepEqual(refusal(thrown(() => palmconv.convertFile(path.join(dir, 'bad.pdb')))),
      expected('PALMCONV_INVALID_PDB'));
    assert.deepEqual(listing(), before);
    assert.equal(fs.readFileSync(path.join(dir, 'bad.hdb'), 'utf8'), 'old output');
    // The input is checked before its name: an invalid input the rule cannot name is invalid.
    fs.copyFileSync(path.join(golden, 'reject/empty.pdb'), path.join(dir, 'ab'));
    assert.deepEqual(refusal(thrown(() => palmconv.convertFile(path.join(dir, 'ab')))),
      expected('PALMCONV_INVALID_PDB'));

    // A name the rule refuses, an output that is a folder, a link that leads nowhere, a folder
    // that does not exist.
    fs.copyFileSync(good, path.join(dir, 'xy'));
    fs.copyFileSync(good, path.join(dir, 'f.pdb'));
    fs.mkdirSync(path.join(dir, 'f.hdb'));
    fs.symlinkSync('nowhere/at/all', path.join(dir, 'dangling.hdb'));
    const refused = [
      [path.join(dir, 'xy')],
      [path.join(dir, 'f.pdb')],
      [good, path.join(dir, 'dangling.hdb')],
      [good, path.join(dir, 'no such folder/out.hdb')],
    ];
    for (const args of refused) {
      const was = listing();
      assert.deepEqual(refusal(thrown(() => palmconv.convertFile(...args))),
        expected('PALMCONV_OUTPUT_NOT_FOUND'), args.join(' '));
      assert.deepEqual(listing(), was, args.join(' '));
    }
  });

  test('convertFile refuses what the user may not write', { skip: process.getuid?.() === 0 && 'run as root, who may write anything' }, () => {
    const dir = caseFolder();
    fs.copyFileSync(path.join(golden, 'decode/worked_example.pdb'), path.join(dir, 'ro.pdb'));
    fs.chmodSync(path.join(dir, 'ro.pdb'), 0o444);
    assert.deepEqual(refusal(thrown(() => palmconv.convertFile(path.join(dir, 'ro.pdb')))),
      expected('PALMCONV_FILE_NOT_FOUND'));
    fs.chmodSync(path.join(dir, 'ro.pdb'), 0o644);
    fs.chmodSync(dir, 0o555);
    try {
      assert.deepEqual(refusal(thrown(() => palmconv.convertFile(path.join(dir, 'ro.pdb')))),
        expected('PALMCONV_OUTPUT_NOT_FOUND'));
    } finally {
      fs.chmodSync(dir, 0o755);
    }
  });

  test('convertFile refuses the files the program refuses, root or not', () => {
    // Root may open anything, yet the program takes a file with no write bit for read-only.
    const good = path.join(golden, 'decode/worked_example.pdb');
    const cases = [
      { what: 'a read-only input', input: 0o444, old: null, code: 'PALMCONV_FILE_NOT_FOUND' },
      { what: 'an input no one may touch', input: 0o000, old: null, code: 'PALMCONV_FILE_NOT_FOUND' },
      { what: 'a read-only old output', input: 0o644, old: 0o444, code: 'PALMCONV_OUTPUT_NOT_FOUND' },
      { what: 'an old output that is a FIFO', input: 0o644, old: 'fifo', code: 'PALMCONV_OUTPUT_NOT_FOUND' },
    ];
    const setUp = (dir, c) => {
      const input = path.join(dir, 'story.pdb');
      fs.copyFileSync(good, input);
      fs.chmodSync(input, c.input);
      const old = path.join(dir, 'story.hdb');
      if (c.old === 'fifo') {
        execFileSync('mkfifo', [old]);
      } else if (c.old !== null) {
        fs.writeFileSync(old, 'old output');
        fs.chmodSync(old, c.old);
      }
      return input;
    };
    for (const c of cases) {
      const dir = caseFolder();
      const input = setUp(dir, c);
      assert.deepEqual(refusal(thrown(() => palmconv.convertFile(input))), expected(c.code), c.what);
      if (c.old !== null && c.old !== 'fifo') {
        assert.equal(fs.readFileSync(path.join(dir, 'story.hdb'), 'utf8'), 'old output', c.what);
      }
      assert.deepEqual(fs.readdirSync(dir).sort(),
        c.old === null ? ['story.pdb'] : ['story.hdb', 'story.pdb'], c.what);
      if (fs.existsSync(nativeProgram)) {
        const beside = caseFolder();
        const done = spawnSync(nativeProgram, [setUp(beside, c)], { encoding: 'utf8' });
        assert.equal(done.stdout, `${messages[c.code]}\r\n`, `the program, ${c.what}`);
      }
    }
  });

  test('convertFile that cannot write its output whole leaves the old output and no temporary file', () => {
    const dir = caseFolder();
    makeDatabase(path.join(dir, 'big.pdb'), 64);
    fs.writeFileSync(path.join(dir, 'big.hdb'), 'old output');
    // Files are limited to 100 blocks of 512 bytes in the child: the output's write fails.
    const got = child(`
      import { convertFile } from 'palmconv';
      try {
        convertFile(${JSON.stringify(path.join(dir, 'big.pdb'))});
        console.log(JSON.stringify('converted'));
      } catch (error) {
        console.log(JSON.stringify({ code: error.code, message: error.message, cause: error.cause?.code }));
      }
    `, 'ulimit -f 100;');
    assert.deepEqual(got, { ...expected('PALMCONV_OUTPUT_NOT_WRITTEN'), cause: 'EFBIG' });
    assert.deepEqual(fs.readdirSync(dir).sort(), ['big.hdb', 'big.pdb']);
    assert.equal(fs.readFileSync(path.join(dir, 'big.hdb'), 'utf8'), 'old output');
  });

  test('convertFile converts a 256 MiB database in constant memory, as the program does', (t) => {
    const dir = caseFolder();
    // Its 768 MiB go as soon as it ends, however the rest of the run ends.
    t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
    const input = path.join(dir, 'large.pdb');
    makeDatabase(input, 65534, 4097);
    const size = fs.statSync(input).size;
    const got = child(`
      import { convertFile } from 'palmconv';
      const rss = process.memoryUsage().rss;
      const began = performance.now();
      const output = convertFile(${JSON.stringify(input)});
      console.log(JSON.stringify({ output, ms: performance.now() - began, rss,
        peak: process.resourceUsage().maxRSS * 1024 }));
    `);
    const mib = (n) => `${(n / 2 ** 20).toFixed(1)} MiB`;
    console.log(`convertFile: ${mib(size)} in ${got.ms.toFixed(0)} ms; RSS ${mib(got.rss)} ` +
      `before, peak ${mib(got.peak)}`);
    assert.equal(got.output, path.join(dir, 'large.hdb'));
    assert.ok(got.peak - got.rss < size / 4, `the process grew by ${mib(got.peak - got.rss)}`);
    if (fs.existsSync(nativeProgram)) {
      fs.renameSync(got.output, path.join(dir, 'npm.hdb'));
      const done = spawnSync(nativeProgram, [input], { encoding: 'utf8' });
      assert.equal(done.status, 0, done.stdout);
      assert.equal(sha256(path.join(dir, 'npm.hdb')), sha256(got.output));
    } else {
      assert.ok(Buffer.from(palmconv.convert(fs.readFileSync(input))).equals(fs.readFileSync(got.output)));
    }
  });

  test('require() from CommonJS gives the same calls and the same conversions', () => {
    const input = path.join(golden, 'decode/worked_example.pdb');
    const dir = caseFolder();
    fs.copyFileSync(input, path.join(dir, 'story.pdb'));
    const file = path.join(project, `child-${++cases}.cjs`);
    fs.writeFileSync(file, `
      const fs = require('node:fs');
      const palmconv = require('palmconv');
      const promises = require('palmconv/promises');
      const converted = palmconv.convert(fs.readFileSync(${JSON.stringify(input)}));
      const written = palmconv.convertFile(${JSON.stringify(path.join(dir, 'story.pdb'))});
      let refused;
      try {
        palmconv.convert(new Uint8Array(10));
      } catch (error) {
        refused = { code: error.code, message: error.message, ours: error instanceof palmconv.PalmconvError };
      }
      promises.convertFile(${JSON.stringify(path.join(dir, 'story.pdb'))}, ${JSON.stringify(path.join(dir, 'later.hdb'))})
        .then((later) => console.log(JSON.stringify({
          converted: Buffer.from(converted).toString('base64'), written, later, refused,
          name: palmconv.outputName('story.pdb'), same: promises.PalmconvError === palmconv.PalmconvError,
        })));
    `);
    const done = spawnSync('node', [file], { encoding: 'utf8' });
    assert.equal(done.status, 0, done.stderr);
    const got = JSON.parse(done.stdout);
    const expectedBytes = fs.readFileSync(input.replace(/\.pdb$/, '.hdb'));
    assert.ok(Buffer.from(got.converted, 'base64').equals(expectedBytes));
    assert.equal(got.written, path.join(dir, 'story.hdb'));
    assert.ok(fs.readFileSync(got.written).equals(expectedBytes));
    assert.ok(fs.readFileSync(got.later).equals(expectedBytes));
    assert.deepEqual(got.refused, { ...expected('PALMCONV_INVALID_PDB'), ours: true });
    assert.equal(got.name, 'story.hdb');
    assert.equal(got.same, true);
  });

  test('palmconv/promises converts in other threads while the event loop goes on', async () => {
    const promises = await import(pathToFileURL(path.join(project, 'node_modules/palmconv/promises.js')));
    const dir = caseFolder();
    const big = path.join(dir, 'big.pdb');
    makeDatabase(big, 8192);  // 32 MiB: a conversion that takes a while in one thread
    // The loop turns as often as it can while the conversion runs; were the conversion in this
    // thread, it would turn once or twice.
    let turns = 0;
    let turning = true;
    const turn = () => {
      turns += 1;
      if (turning) setImmediate(turn);
    };
    setImmediate(turn);
    const written = await promises.convertFile(big);
    turning = false;
    assert.ok(turns >= 10, `the event loop turned ${turns} times`);
    assert.equal(written, path.join(dir, 'big.hdb'));
    const sync = path.join(dir, 'sync.hdb');
    palmconv.convertFile(big, sync);
    assert.equal(sha256(written), sha256(sync));

    // Many at once, each exact; refusals are the package's own errors, as they would be in
    // this thread.
    const golden1 = path.join(golden, 'decode/worked_example.pdb');
    const outs = await Promise.all(Array.from({ length: 12 }, (_, i) =>
      promises.convertFile(golden1, path.join(dir, `many-${i}.hdb`))));
    for (const out of outs) {
      assert.ok(fs.readFileSync(out).equals(fs.readFileSync(golden1.replace(/\.pdb$/, '.hdb'))));
    }
    const missing = await promises.convertFile(path.join(dir, 'missing.pdb')).catch((e) => e);
    assert.ok(missing instanceof palmconv.PalmconvError);
    assert.deepEqual(refusal(missing), expected('PALMCONV_FILE_NOT_FOUND'));
    assert.equal(missing.cause.code, 'ENOENT');
    fs.copyFileSync(golden1, path.join(dir, 'ab'));
    assert.deepEqual(refusal(await promises.convertFile(path.join(dir, 'ab')).catch((e) => e)),
      expected('PALMCONV_OUTPUT_NOT_FOUND'));
    await assert.rejects(promises.convertFile(42), TypeError);
  });

  test('palmconv/promises lets the process end once its conversions are done', () => {
    const dir = caseFolder();
    fs.copyFileSync(path.join(golden, 'decode/worked_example.pdb'), path.join(dir, 'story.pdb'));
    const file = path.join(project, `child-${++cases}.mjs`);
    fs.writeFileSync(file, `
      import { convertFile } from 'palmconv/promises';
      console.log(await convertFile(${JSON.stringify(path.join(dir, 'story.pdb'))}));
    `);
    // An idle thread kept alive would hold the process until the timeout ends it.
    const done = spawnSync('node', [file], { encoding: 'utf8', timeout: 60000 });
    assert.equal(done.signal, null, 'the process did not end by itself');
    assert.equal(done.status, 0, done.stderr);
    assert.equal(done.stdout, `${path.join(dir, 'story.hdb')}\n`);
  });

  test('types: a program using the calls compiles with --strict, and misuses do not', () => {
    for (const name of ['uses_api.ts', 'misuses_api.ts']) {
      fs.copyFileSync(path.join(top, 'tests/npm', name), path.join(project, name));
    }
    // Only the package's own types: no @types packages, and none of Node's.
    const compile = (name) => {
      fs.writeFileSync(path.join(project, 'tsconfig.json'), JSON.stringify({
        compilerOptions: { strict: true, noEmit: true, module: 'nodenext',
          moduleResolution: 'nodenext', target: 'es2022', types: [] },
        files: [name],
      }));
      return spawnSync(tsc, ['-p', 'tsconfig.json'], { cwd: project, encoding: 'utf8' });
    };
    for (const name of ['uses_promises.ts', 'uses_api.cts']) {
      fs.copyFileSync(path.join(top, 'tests/npm', name), path.join(project, name));
    }
    for (const name of ['uses_api.ts', 'uses_promises.ts', 'uses_api.cts']) {
      const good = compile(name);
      assert.equal(good.status, 0, name + good.stdout + good.stderr);
    }
    const bad = compile('misuses_api.ts');
    assert.notEqual(bad.status, 0);
    const lines = new Set([...bad.stdout.matchAll(/misuses_api\.ts\((\d+),\d+\): error TS/g)].map((m) => m[1]));
    assert.deepEqual([...lines].sort(), ['4', '5', '6', '7'], bad.stdout);
  });

  test('the browser entry loads and converts where no Node module is handed in', () => {
    const got = child(`
      import { convert, outputName, convertFile } from './node_modules/palmconv/browser.js';
      import fs from 'node:fs';
      const out = convert(fs.readFileSync(${JSON.stringify(path.join(golden, 'decode/worked_example.pdb'))}));
      let file;
      try { convertFile('x.pdb'); } catch (error) { file = error.message; }
      console.log(JSON.stringify({ size: out.length, name: outputName('a.pdb'), file }));
    `);
    assert.equal(got.size, fs.statSync(path.join(golden, 'decode/worked_example.hdb')).size);
    assert.equal(got.name, 'a.hdb');
    assert.match(got.file, /needs Node\.js/);
  });

  test('imports in Chromium as an ES module and converts, fetching nothing but its own files',
    { skip: (!(fs.existsSync(playwright) && fs.existsSync(chromium)) && 'no Playwright or Chromium') ||
        (Number(process.versions.node.split('.')[0]) < 20 && 'Playwright needs Node 20') },
    async () => {
      // The scratch project served as it is, the page importing the installed package's browser
      // entry (the "default" condition a bundler takes for browsers).
      const input = path.join(golden, 'decode/worked_example.pdb');
      const types = { '.js': 'text/javascript', '.html': 'text/html', '.pdb': 'application/octet-stream' };
      fs.writeFileSync(path.join(project, 'page.html'), `<!doctype html><link rel="icon" href="data:,"><script type="module">
        const { convert, outputName, PalmconvError } = await import('./node_modules/palmconv/browser.js');
        const bytes = new Uint8Array(await (await fetch('./input.pdb')).arrayBuffer());
        const output = convert(bytes);
        const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', output));
        let refused;
        try { convert(bytes.subarray(0, 40)); } catch (error) {
          refused = { code: error.code, message: error.message, ours: error instanceof PalmconvError };
        }
        window.result = { sha256: [...digest].map((b) => b.toString(16).padStart(2, '0')).join(''),
          name: outputName('story.pdb'), refused };
      </script>`);
      const served = [];
      const server = http.createServer((request, response) => {
        served.push(request.url);
        const file = request.url === '/input.pdb' ? input : path.join(project, decodeURIComponent(request.url));
        if (!fs.existsSync(file) || !fs.statSync(file).isFile()) {
          response.writeHead(404).end();
          return;
        }
        response.writeHead(200, { 'content-type': types[path.extname(file)] ?? 'text/plain' });
        response.end(fs.readFileSync(file));
      });
      await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
      const { chromium: launcher } = await import(pathToFileURL(path.join(playwright, 'index.mjs')));
      const { chromiumOptions } = await import(pathToFileURL(path.join(top, 'tests/web/engines.mjs')));
      const browser = await launcher.launch(chromiumOptions());
      try {
        const page = await browser.newPage();
        const requests = [];
        page.on('request', (request) => requests.push(request.url()));
        const errors = [];
        page.on('pageerror', (error) => errors.push(String(error)));
        await page.goto(`http://127.0.0.1:${server.address().port}/page.html`);
        await page.waitForFunction(() => window.result !== undefined || null, null, { timeout: 30000 })
          .catch(() => assert.fail(`no result: ${errors.join('; ')}`));
        const result = await page.evaluate(() => window.result);
        assert.deepEqual(result, {
          sha256: sha256(path.join(golden, 'decode/worked_example.hdb')),
          name: 'story.hdb',
          refused: { ...expected('PALMCONV_INVALID_PDB'), ours: true },
        });
        assert.deepEqual(errors, []);
        const origin = `http://127.0.0.1:${server.address().port}/`;
        assert.deepEqual(requests.filter((url) => !url.startsWith(origin)), []);
        assert.deepEqual(served.filter((url) => !url.endsWith('.js')).sort(),
          ['/input.pdb', '/page.html'], 'the WebAssembly is fetched from nowhere');
      } finally {
        await browser.close();
        server.close();
      }
    });
});
