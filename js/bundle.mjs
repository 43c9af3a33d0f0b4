// Bundles the script engine's libraries: each becomes one self-contained script that, run at the
// top level of an engine without a module system, assigns the library to one global variable.
//   node bundle.mjs <output folder>
import * as esbuild from 'esbuild';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const out = path.resolve(process.argv[2] || path.join(here, 'dist', 'packages'));
const shim = (name) => path.join(here, 'shims', name);

// Order and globals are fixed: every engine runs the files in this order.
export const packages = [
  { file: 'buffer.js', entry: 'buffer', global: 'Buffer', ownBuffer: true },
  { file: 'lodash.js', entry: 'lodash', global: 'lodash' },
  { file: 'crypto-js.js', entry: 'crypto-js', global: 'cryptoJs' },
  { file: 'moment.js', entry: 'moment', global: 'moment' },
  { file: 'xml-js.js', entry: 'xml-js', global: 'xmlJs' },
  { file: 'formulajs.js', entry: '@formulajs/formulajs', global: 'formulajsformulajs' },
  { file: 'iconv-lite.js', entry: 'iconv-lite', global: 'iconvLite' },
];

await Promise.all(packages.map((p) => {
  const alias = { crypto: shim('crypto.js'), stream: shim('stream.js') };
  if (!p.ownBuffer) alias.buffer = shim('buffer.js');
  return esbuild.build({
    absWorkingDir: here,
    stdin: { contents: `module.exports = require(${JSON.stringify(p.entry)});`, resolveDir: here },
    bundle: true,
    format: 'iife',
    globalName: p.global,
    platform: 'browser',
    target: 'es2020',
    alias,
    drop: ['console'],
    legalComments: 'none',
    minifySyntax: true,
    minifyWhitespace: true,
    logLevel: 'warning',
    outfile: path.join(out, p.file),
  });
}));
