// No streams in the script engine: libraries that probe for Node's stream module find a bare
// Stream class, which makes them fall back to their non-streaming forms.
function Stream() {}
module.exports = { Stream: Stream };
