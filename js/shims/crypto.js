// The engine defines a global `crypto` whose getRandomValues draws from the host's strong
// generator; libraries that require('crypto') get that same object.
module.exports = globalThis.crypto;
