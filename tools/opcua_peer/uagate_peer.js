// Drives the OPC UA driver of a running program with node-opcua-client:
// browses the application's folders, reads values the program changes,
// writes a setpoint the program then uses, reads the server-state channel
// and checks the logon and write rights of the configured users.
// Usage: node uagate_peer.js <port> <user certificate folder>: the folder
// holds op, nobody and stranger (.der certificate, .pem key); op's and
// nobody's are trusted by the server, stranger's (common name op) is not.
// With a third argument "anonymous-off" it checks a server whose anonymous
// logons are switched off instead. Exit code 0 when every step held.
"use strict";
const { OPCUAClient, MessageSecurityMode, SecurityPolicy, AttributeIds, DataType, StatusCodes,
  UserTokenType } = require("node-opcua-client");

const url = `opc.tcp://127.0.0.1:${process.argv[2]}`;
const userCertificates = process.argv[3];
const fs = require("fs");
const path = require("path");
const crypto = require("crypto");
setTimeout(() => { console.error("timeout: the whole script"); process.exit(2); }, 60000).unref();

function check(condition, what) {
  if (!condition) throw new Error("check failed: " + what);
  console.log("ok " + what);
}

const id = (n) => `ns=2;i=${n}`;

async function value(session, n) {
  const dv = await session.read({ nodeId: id(n), attributeId: AttributeIds.Value });
  if (!dv.statusCode.isGood()) throw new Error(`read ${n}: ${dv.statusCode.toString()}`);
  return dv.value;
}

// Polls until the condition holds on a value of node n: the program runs on
// its own cycle, so a changed value shows after one or more exchanges.
async function waitFor(session, n, condition, what) {
  const deadline = Date.now() + 20000;
  let last;
  while (Date.now() < deadline) {
    last = await value(session, n);
    if (condition(last.value)) return check(true, what);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  check(false, `${what} (last ${last && last.value})`);
}

async function write(session, n, dataType, v) {
  return session.write({ nodeId: id(n), attributeId: AttributeIds.Value, value: { value: { dataType, value: v } } });
}

async function refused(promise) {
  try {
    await promise;
  } catch (e) {
    return String(e.message || e);
  }
  return "";
}

async function main() {
  const client = OPCUAClient.create({
    applicationName: "velmora-peer",
    securityMode: MessageSecurityMode.None,
    securityPolicy: SecurityPolicy.None,
    endpointMustExist: false,
    connectionStrategy: { maxRetry: 0, initialDelay: 100, maxDelay: 200 },
    requestedSessionTimeout: 60000,
    keepSessionAlive: false,
  });
  await client.connect(url);
  if (process.argv[4] === "anonymous-off") return anonymousOff(client);
  const session = await client.createSession();

  const ns = await session.read({ nodeId: "ns=0;i=2255", attributeId: AttributeIds.Value });
  check(ns.value.value[2] === "urn:Velmora", "namespace 2 is urn:Velmora");

  // Folders and variables numbered from 10000 in tree order; the system
  // channel of access 3 is not published and takes no number.
  const objects = await session.browse("ns=0;i=85");
  const folders = objects.references.filter((r) => r.nodeId.namespace === 2)
    .map((r) => `${r.browseName.name}=${r.nodeId.value}`);
  check(folders.join(",") === "Plant=10000,Info=10005", `Objects holds the folders (${folders})`);
  const children = async (n) => (await session.browse(id(n))).references
    .filter((r) => r.isForward && r.nodeId.namespace === 2).map((r) => `${r.browseName.name}=${r.nodeId.value}`).join(",");
  let names = await children(10000);
  check(names === "count=10001,setpoint=10002,result=10003,level=10004", `Plant holds its variables (${names})`);
  names = await children(10005);
  check(names === "flag=10006,small=10007,word=10008,big=10009,name=10010,running=10011", `Info holds its variables (${names})`);

  // Each TypeCode as its data type, with the application's values.
  const expected = [[10006, DataType.Boolean, true], [10007, DataType.SByte, -1], [10008, DataType.Int16, -300],
    [10009, DataType.Double, 2.25], [10010, DataType.String, "hello"], [10011, DataType.UInt32, 1]];
  for (const [n, dataType, v] of expected) {
    const dv = await value(session, n);
    check(dv.dataType === dataType && dv.value === v, `node ${n} reads ${v} as ${DataType[dataType]} (${DataType[dv.dataType]} ${JSON.stringify(dv.value)})`);
  }
  check(true, "the server-state channel reads 1");

  // A value the program changes every cycle.
  const first = (await value(session, 10001)).value;
  check((await value(session, 10001)).dataType === DataType.Int32, "count is Int32");
  await waitFor(session, 10001, (v) => v > first, "count follows the program");

  // Access levels: 0 read-only, 1 write-only, 2 read-write.
  const access = async (n, attributeId) => (await session.read({ nodeId: id(n), attributeId })).value.value;
  check(await access(10001, AttributeIds.AccessLevel) === 1, "access 0 is CurrentRead");
  check(await access(10004, AttributeIds.AccessLevel) === 2, "access 1 is CurrentWrite");
  check(await access(10002, AttributeIds.AccessLevel) === 3, "access 2 is CurrentRead|CurrentWrite");
  let w = await write(session, 10001, DataType.Int32, 5);
  check(w.value === StatusCodes.BadNotWritable.value, "a read-only variable refuses writes");
  const unread = await session.read({ nodeId: id(10004), attributeId: AttributeIds.Value });
  check(!unread.statusCode.isGood(), `a write-only variable refuses reads (${unread.statusCode.toString()})`);

  // A setpoint the program uses: result = setpoint + 1.
  w = await write(session, 10002, DataType.Int32, 4000);
  check(w.isGood(), "anonymous write of the setpoint");
  await waitFor(session, 10003, (v) => v === 4001, "the program uses the written setpoint");
  w = await write(session, 10004, DataType.Float, 1.5);
  check(w.isGood(), "anonymous write of a write-only REAL");
  await session.close();

  // Users: a wrong or empty password is refused; a user without write right
  // reads but may not write, and has no rights on a write-only variable.
  for (const password of ["wrong", ""]) {
    const message = await refused(client.createSession({ type: UserTokenType.UserName, userName: "op", password }));
    check(message.includes("BadUserAccessDenied"), `password "${password}" is Bad_UserAccessDenied (${message})`);
  }
  const viewer = await client.createSession({ type: UserTokenType.UserName, userName: "ro", password: "look" });
  check((await value(viewer, 10003)).value === 4001, "the read-only user reads");
  w = await write(viewer, 10002, DataType.Int32, 7);
  check(!w.isGood(), `the read-only user's write is refused (${w.toString()})`);
  const level = (await viewer.read({ nodeId: id(10004), attributeId: AttributeIds.UserAccessLevel })).value.value;
  check(level === 0, "the read-only user's level on a write-only variable is 0");
  // Logging on again anonymously drops the user: the session then has the
  // variables' own levels, as every anonymous session.
  const relogged = await viewer.changeUser({ type: UserTokenType.Anonymous });
  check(relogged.isGood(), `the read-only user's session logs on again anonymously (${relogged.toString()})`);
  const own = (await viewer.read({ nodeId: id(10004), attributeId: AttributeIds.AccessLevel })).value.value;
  const after = (await viewer.read({ nodeId: id(10004), attributeId: AttributeIds.UserAccessLevel })).value.value;
  check(own !== 0 && after === own, `after the anonymous logon the level is the variable's own (${after}, own ${own})`);
  await viewer.close();

  const operator = await client.createSession({ type: UserTokenType.UserName, userName: "op", password: "secret" });
  w = await write(operator, 10002, DataType.Int32, 41);
  check(w.isGood(), "the operator writes the setpoint");
  await waitFor(operator, 10003, (v) => v === 42, "the program uses the operator's setpoint");
  await operator.close();

  // X.509 users: the common name selects the user once the certificate
  // is trusted.
  const x509 = (name) => ({
    type: UserTokenType.Certificate,
    certificateData: fs.readFileSync(path.join(userCertificates, name + ".der")),
    privateKey: crypto.createPrivateKey(fs.readFileSync(path.join(userCertificates, name + ".pem"))),
  });
  const certified = await client.createSession(x509("op"));
  w = await write(certified, 10002, DataType.Int32, 43);
  check(w.isGood(), "the X.509 user op writes the setpoint");
  await certified.close();
  let message = await refused(client.createSession(x509("nobody")));
  check(message.includes("BadIdentityTokenRejected"), `an unknown common name is Bad_IdentityTokenRejected (${message})`);
  message = await refused(client.createSession(x509("stranger")));
  check(message.includes("BadCertificateUntrusted"), `an untrusted user certificate is Bad_CertificateUntrusted (${message})`);

  await client.disconnect();
  console.log("DONE");
}

// Anonymous logons off: the endpoint offers none and an anonymous session is
// refused; a user still logs on and writes.
async function anonymousOff(client) {
  const endpoints = await client.getEndpoints();
  const kinds = endpoints.flatMap((e) => e.userIdentityTokens.map((t) => t.tokenType));
  check(!kinds.includes(UserTokenType.Anonymous) && kinds.includes(UserTokenType.UserName), "no anonymous logon offered");
  let message = await refused(client.createSession());
  check(message !== "", `the client offers no anonymous session (${message})`);
  // Sent anyway (a token policy the client makes up), the server refuses it.
  const endpoint = client.endpoint || endpoints[0];
  endpoint.userIdentityTokens.push({ policyId: "anonymous", tokenType: UserTokenType.Anonymous, securityPolicyUri: null });
  message = await refused(client.createSession());
  check(message.includes("BadIdentityTokenRejected"), `an anonymous session is Bad_IdentityTokenRejected (${message})`);
  endpoint.userIdentityTokens.pop();
  const operator = await client.createSession({ type: UserTokenType.UserName, userName: "op", password: "secret" });
  const w = await write(operator, 10002, DataType.Int32, 7);
  check(w.isGood(), "the operator writes the setpoint");
  await waitFor(operator, 10003, (v) => v === 8, "the program uses the operator's setpoint");
  await operator.close();
  await client.disconnect();
  console.log("DONE");
}

main().then(() => process.exit(0), (e) => { console.error(e && e.stack || e); process.exit(1); });
