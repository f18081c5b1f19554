// The npm package against the native program: time and the Node process's memory for the
// 256 MiB database and a 150 KB e-book, through convertFile and convert, beside the program.
//   node bench/npm_bench.mjs   (after the web and native presets' builds; RUNS=5 by default)
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const top = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const entry = path.join(top, 'build/web/npm/package/node.js');
const program = path.join(top, 'build/native/palmconv');
const runs = Number(process.env.RUNS ?? 5);
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'palmconv-npm-bench-'));

// Each way's runs in a fresh Node, so that each peak is its own: milliseconds and peak RSS.
function measure(way, input) {
  const script = `
    const began = performance.now();
    const { convert, convertFile } = await import(${JSON.stringify(entry)});
    const loaded = performance.now();
    const fs = await import('node:fs');
    const times = [];
    for (let i = 0; i < ${runs}; i++) {
      const t = performance.now();
      if (${JSON.stringify(way)} === 'convertFile') convertFile(${JSON.stringify(input)}, ${JSON.stringify(input + '.out')});
      else fs.writeFileSync(${JSON.stringify(input + '.out')}, convert(fs.readFileSync(${JSON.stringify(input)})));
      times.push(performance.now() - t);
    }
    times.sort((a, b) => a - b);
    console.log(JSON.stringify({ import: loaded - began, median: times[times.length >> 1],
      peak: process.resourceUsage().maxRSS / 1024 }));
  `;
  return JSON.parse(execFileSync('node', ['--input-type=module', '-e', script], { encoding: 'utf8' }));
}

function native(input) {
  const times = [];
  let peak = 0;
  for (let i = 0; i < runs; i++) {
    const copy = `${input}.native.pdb`;
    fs.copyFileSync(input, copy);
    // Timed around its start and end here; its peak from time(1).
    const began = performance.now();
    const done = spawnSync('/usr/bin/time', ['-f', '%M', program, copy], { encoding: 'utf8' });
    times.push(performance.now() - began);
    peak = Math.max(peak, Number(done.stderr.trim().split('\n').pop()) / 1024);
  }
  times.sort((a, b) => a - b);
  return { median: times[times.length >> 1], peak };
}

try {
  const inputs = { '150 KB e-book': [36, 4096], '256 MiB': [65534, 4097] };
  console.log('| input | way | median | peak RSS |');
  console.log('|---|---|---|---|');
  for (const [name, [records, size]] of Object.entries(inputs)) {
    const input = path.join(work, `${records}.pdb`);
    execFileSync('python3', [path.join(top, 'bench/make_database.py'), input, String(records), String(size)]);
    for (const way of ['convertFile', 'convert']) {
      const got = measure(way, input);
      console.log(`| ${name} | ${way} | ${got.median.toFixed(1)} ms | ${got.peak.toFixed(1)} MiB |`);
    }
    if (fs.existsSync(program)) {
      const got = native(input);
      console.log(`| ${name} | the program | ${got.median.toFixed(1)} ms | ${got.peak.toFixed(1)} MiB |`);
    }
  }
  console.log('(the package\'s figures leave out starting Node and importing it; the program\'s ' +
    'include starting it)');
  console.log(`(import of the package: ${measure('convertFile', path.join(work, '36.pdb')).import.toFixed(1)} ms)`);
} finally {
  fs.rmSync(work, { recursive: true, force: true });
}
