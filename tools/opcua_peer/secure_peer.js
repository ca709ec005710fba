// Connects to the server under test over secured channels with
// node-opcua-client. Usage:
//   node secure_peer.js <port> <pki folder> <cert.pem> <key.pem> <application uri> <node id> <case>...
// A case is "<policy>:<mode>" (e.g. Basic256:SignAndEncrypt) and opens an
// anonymous session that reads the node, or "refused:<policy>:<mode>",
// which must fail: the script then prints "TRUST" and waits for a line on
// stdin (the test puts the certificate into the trust list) before the same
// connection must pass, or "user:<policy>:<mode>:<name>:<password>", a
// user-name session whose password the client encrypts for the server,
// or "denied:<policy>:<mode>:<name>:<password>", which must be refused, or
// "moved:<policy>:<mode>", a session whose channel is dropped (without
// closing the session) and that must then be refused on a None channel and
// on the other mode, and taken over by a channel of its own policy and mode,
// or "tampered:<policy>:<mode>:<relay port>", a session through a relay that
// corrupts a message, which must fail, or "discovery-only": on a server
// whose endpoint offers no policy None, an unsecured channel still lists the
// (secured) endpoints and the server, and refuses a session with
// Bad_SecurityPolicyRejected.
// Prints "DONE" and exits 0 when every case held.
"use strict";
const { OPCUAClient, MessageSecurityMode, SecurityPolicy, AttributeIds, UserTokenType } = require("node-opcua-client");
const { OPCUACertificateManager } = require("node-opcua-certificate-manager");
const readline = require("readline");

const [port, pkiFolder, certificateFile, privateKeyFile, applicationUri, readNode, ...cases] = process.argv.slice(2);
const url = `opc.tcp://localhost:${port}`;
const input = readline.createInterface({ input: process.stdin });
const lines = [];
let waiting = null;
input.on("line", (l) => { if (waiting) { const w = waiting; waiting = null; w(l); } else lines.push(l); });
const nextLine = () => new Promise((resolve) => { if (lines.length) resolve(lines.shift()); else waiting = resolve; });

const certificateManager = new OPCUACertificateManager({
  rootFolder: pkiFolder,
  automaticallyAcceptUnknownCertificate: true,
});

function makeClient(policy, mode) {
  return OPCUAClient.create({
    applicationName: "velmora-secure-peer",
    applicationUri,
    securityMode: MessageSecurityMode[mode],
    securityPolicy: SecurityPolicy[policy],
    certificateFile,
    privateKeyFile,
    clientCertificateManager: certificateManager,
    endpointMustExist: false,
    connectionStrategy: { maxRetry: 0, initialDelay: 100, maxDelay: 200 },
    keepSessionAlive: false,
  });
}

async function read(s) {
  const dv = await s.read({ nodeId: readNode, attributeId: AttributeIds.Value });
  if (!dv.statusCode.isGood()) throw new Error("read " + dv.statusCode.toString());
}

async function session(policy, mode, user, at = url) {
  const client = makeClient(policy, mode);
  try {
    await client.connect(at);
    const s = await client.createSession(user);
    await read(s);
    await s.close();
  } finally {
    await client.disconnect();
  }
}

async function moved(policy, mode) {
  const owner = makeClient(policy, mode);
  await owner.connect(url);
  const s = await owner.createSession();
  // The channel goes, the session stays on the server.
  owner._removeSession(s);
  await owner.disconnect();
  const otherMode = mode === "Sign" ? "SignAndEncrypt" : "Sign";
  for (const [p, m] of [["None", "None"], [policy, otherMode]]) {
    const other = makeClient(p, m);
    await other.connect(url);
    let error = null;
    try { await other.reactivateSession(s); } catch (e) { error = e; }
    await other.disconnect();
    if (!error) throw new Error(`session moved to ${p}:${m}`);
    if (!/BadSecurityChecksFailed/.test(String(error.message))) throw new Error("refused with " + error.message);
  }
  const same = makeClient(policy, mode);
  await same.connect(url);
  try {
    await same.reactivateSession(s);
    await read(s);
    await s.close();
  } finally {
    await same.disconnect();
  }
}

async function discoveryOnly() {
  const client = makeClient("None", "None");
  await client.connect(url);
  let error = null;
  try {
    const endpoints = await client.getEndpoints();
    if (endpoints.length === 0 || endpoints.some((e) => e.securityMode === MessageSecurityMode.None))
      throw new Error("endpoints offered: " + endpoints.map((e) => e.securityPolicyUri + " " + e.securityMode));
    const servers = await client.findServers();
    if (servers.length !== 1) throw new Error("FindServers found " + servers.length);
    // A client asks for no session the server does not list; with a None
    // endpoint made up, it asks, and the server must refuse.
    const madeUp = Object.assign(Object.create(Object.getPrototypeOf(endpoints[0])), endpoints[0],
      { securityMode: MessageSecurityMode.None, securityPolicyUri: SecurityPolicy.None });
    (client._serverEndpoints || endpoints).push(madeUp);
    try { await client.createSession(); } catch (e) { error = e; }
  } finally {
    await client.disconnect();
  }
  if (!error || !/BadSecurityPolicyRejected/.test(String(error.message)))
    throw new Error("a session on the unsecured channel: " + (error && error.message));
}

async function main() {
  await certificateManager.initialize();
  for (const c of cases) {
    const parts = c.split(":");
    if (parts[0] === "refused") {
      let refused = false;
      try { await session(parts[1], parts[2]); } catch (e) { refused = true; }
      if (!refused) throw new Error("untrusted client was accepted: " + c);
      console.log("ok refused " + c);
      console.log("TRUST");
      await nextLine();
      await session(parts[1], parts[2]);
      console.log("ok trusted " + c);
    } else if (parts[0] === "user" || parts[0] === "denied") {
      const user = { type: UserTokenType.UserName, userName: parts[3], password: parts[4] };
      let passed = true;
      try { await session(parts[1], parts[2], user); } catch (e) { passed = false; if (parts[0] === "user") throw e; }
      if (parts[0] === "denied" && passed) throw new Error("wrong password accepted: " + c);
      console.log("ok " + c);
    } else if (parts[0] === "tampered") {
      let failed = false;
      try { await session(parts[1], parts[2], undefined, `opc.tcp://localhost:${parts[3]}`); } catch (e) { failed = true; }
      if (!failed) throw new Error("a tampered message was accepted");
      console.log("ok " + c);
    } else if (parts[0] === "discovery-only") {
      await discoveryOnly();
      console.log("ok " + c);
    } else if (parts[0] === "moved") {
      await moved(parts[1], parts[2]);
      console.log("ok " + c);
    } else {
      await session(parts[0], parts[1]);
      console.log("ok " + c);
    }
  }
  console.log("DONE");
}

main().then(() => process.exit(0), (e) => { console.log("FAIL " + (e && e.stack || e)); process.exit(1); });
