// Libraries after packages/buffer.js share its Buffer instead of bundling a copy: at their load
// time the global `Buffer` still holds the buffer module object.
var mod = globalThis.Buffer;
if (mod && typeof mod.Buffer !== 'function' && typeof mod === 'function') {
  mod = { Buffer: mod };
}
module.exports = mod;
