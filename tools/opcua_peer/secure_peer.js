// Connects to the server under test over secured channels with
// node-opcua-client. Usage:
//   node secure_peer.js <port> <pki folder> <cert.pem> <key.pem> <application uri> <node id> <case>...
// A case is "<policy>:<mode>" (e.g. Basic256:SignAndEncrypt) and opens an
// anonymous session that reads the node, or "refused:<policy>:<mode>",
// which must fail: the script then prints "TRUST" and waits for a line on
// stdin (the test puts the certificate into the trust list) before the same
// connection must pass, or "user:<policy>:<mode>:<name>:<password>", a
// user-name session whose password the client encrypts for the server,
// or "denied:<policy>:<mode>:<name>:<password>", which must be refused.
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

async function session(policy, mode, user) {
  const client = OPCUAClient.create({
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
  try {
    await client.connect(url);
    const s = await client.createSession(user);
    const dv = await s.read({ nodeId: readNode, attributeId: AttributeIds.Value });
    await s.close();
    if (!dv.statusCode.isGood()) throw new Error("read " + dv.statusCode.toString());
  } finally {
    await client.disconnect();
  }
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
    } else {
      await session(parts[0], parts[1]);
      console.log("ok " + c);
    }
  }
  console.log("DONE");
}

main().then(() => process.exit(0), (e) => { console.log("FAIL " + (e && e.stack || e)); process.exit(1); });
