// Checks an ES256 JSON Web Token with Node's own crypto, independently of the
// application's signing code.
// Usage: node verify_es256.js <token> <public key PEM file>
// Prints {"valid": bool, "header": {...}, "claims": {...}}.
'use strict';
const crypto = require('crypto');
const fs = require('fs');

const [token, keyFile] = process.argv.slice(2);
const parts = token.split('.');
const decode = (part) => JSON.parse(Buffer.from(part, 'base64url').toString('utf8'));
let result = { valid: false, header: null, claims: null };
if (parts.length === 3) {
  const signature = Buffer.from(parts[2], 'base64url');
  result.valid = signature.length === 64 && crypto.verify(
    'sha256',
    Buffer.from(parts[0] + '.' + parts[1]),
    { key: fs.readFileSync(keyFile), dsaEncoding: 'ieee-p1363' },
    signature);
  result.header = decode(parts[0]);
  result.claims = decode(parts[1]);
}
process.stdout.write(JSON.stringify(result) + '\n');
