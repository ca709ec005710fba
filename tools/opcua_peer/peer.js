// Drives the server under test with node-opcua-client: endpoints, servers,
// anonymous and user-name sessions, browse from Objects to the variables,
// translate, read, write with and without rights, a subscription whose
// monitored item follows a value the test changes, modify, publishing mode,
// republish, delete, close. Usage: node peer.js <port> [read]. It prints
// "CHANGE" when the test is to set Demo/Double to 42.5 and answer a line on
// stdin. With "read" it only opens an anonymous session and reads the
// server's state. Exit code 0 when every step held.
"use strict";
const {
  OPCUAClient, MessageSecurityMode, SecurityPolicy, AttributeIds, DataType, StatusCodes,
  TimestampsToReturn, UserTokenType, ClientSubscription, ClientMonitoredItem, makeBrowsePath,
} = require("node-opcua-client");
const readline = require("readline");

const port = process.argv[2];
const url = `opc.tcp://localhost:${port}`;
const input = readline.createInterface({ input: process.stdin });
const lines = [];
let waiting = null;
input.on("line", (l) => { if (waiting) { const w = waiting; waiting = null; w(l); } else lines.push(l); });
const nextLine = () => new Promise((resolve) => { if (lines.length) resolve(lines.shift()); else waiting = resolve; });

function check(condition, what) {
  if (!condition) throw new Error("check failed: " + what);
  console.log("ok " + what);
}

function withTimeout(promise, ms, what) {
  return Promise.race([promise, new Promise((_, reject) => setTimeout(() => reject(new Error("timeout: " + what)), ms))]);
}

// Connects, reads the server's state in an anonymous session, disconnects.
async function readOnce(client) {
  await withTimeout(client.connect(url), 10000, "connect");
  const session = await withTimeout(client.createSession(), 10000, "CreateSession");
  const state = await session.read({ nodeId: "ns=0;i=2259", attributeId: AttributeIds.Value });
  check(state.statusCode.isGood() && state.value.value === 0, "the server's state reads Running");
  await session.close();
  await client.disconnect();
  console.log("DONE");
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
  if (process.argv[3] === "read") return readOnce(client);
  await client.connect(url);

  const endpoints = await client.getEndpoints();
  check(endpoints.length === 1 && endpoints[0].securityPolicyUri === SecurityPolicy.None, "GetEndpoints offers policy None");
  const kinds = endpoints[0].userIdentityTokens.map((t) => t.tokenType);
  check(kinds.includes(UserTokenType.Anonymous) && kinds.includes(UserTokenType.UserName), "anonymous and user-name logons offered");
  const servers = await client.findServers();
  check(servers.length === 1 && servers[0].applicationUri === "urn:velmora:test-server", "FindServers names the server");

  // Anonymous session: browse, translate, read, write.
  const session = await client.createSession();
  const objects = await session.browse("ns=0;i=85");
  check(objects.statusCode.isGood(), "browse Objects");
  const names = objects.references.map((r) => r.browseName.name);
  check(names.includes("Server") && names.includes("Demo"), "Objects holds Server and Demo");
  const demoRef = objects.references.find((r) => r.browseName.name === "Demo");
  const demo = await session.browse(demoRef.nodeId.toString());
  const variables = demo.references.filter((r) => r.nodeClass === 2);
  check(variables.length === 15, "Demo holds 15 variables");

  session.requestedMaxReferencesPerNode = 4;
  const page = await session.browse(demoRef.nodeId.toString());
  check(page.references.length === 4 && page.continuationPoint && page.continuationPoint.length > 0, "browse pages with a continuation point");
  const rest = await session.browseNext(page.continuationPoint, false);
  check(rest.statusCode.isGood() && rest.references.length === 4, "BrowseNext returns the next page");
  await session.browseNext(rest.continuationPoint, true);
  session.requestedMaxReferencesPerNode = 0;

  const ns = demoRef.nodeId.namespace;
  const path = await session.translateBrowsePath(makeBrowsePath("ns=0;i=85", `/${ns}:Demo.${ns}:Int32`));
  check(path.statusCode.isGood() && path.targets[0].targetId.value === "Int32", "TranslateBrowsePathsToNodeIds finds Demo.Int32");

  const expected = {
    Boolean: true, SByte: -1, Byte: 200, Int16: -300, UInt16: 60000, Int32: -100000, UInt32: 4000000000,
    Float: 1.5, Double: 2.25, String: "hello",
  };
  for (const [name, value] of Object.entries(expected)) {
    const dv = await session.read({ nodeId: `ns=${ns};s=${name}`, attributeId: AttributeIds.Value });
    check(dv.statusCode.isGood() && dv.value.value === value, `read ${name}`);
  }
  const int64 = await session.read({ nodeId: `ns=${ns};s=Int64`, attributeId: AttributeIds.Value });
  check(int64.value.dataType === DataType.Int64, "read Int64");
  const status = await session.read({ nodeId: "ns=0;i=2256", attributeId: AttributeIds.Value });
  check(status.statusCode.isGood() && status.value.value.state === 0, "ServerStatus reads Running");
  const nsArray = await session.read({ nodeId: "ns=0;i=2255", attributeId: AttributeIds.Value });
  check(nsArray.value.value[ns] === "urn:velmora:test", "NamespaceArray lists the test namespace");
  const sessions = await session.read({ nodeId: "ns=0;i=2277", attributeId: AttributeIds.Value });
  check(sessions.value.value === 1, "CurrentSessionCount is 1");

  let w = await session.write({ nodeId: `ns=${ns};s=Int32`, attributeId: AttributeIds.Value,
    value: { value: { dataType: DataType.Int32, value: 1234 } } });
  check(w.isGood(), "anonymous write Int32");
  const back = await session.read({ nodeId: `ns=${ns};s=Int32`, attributeId: AttributeIds.Value });
  check(back.value.value === 1234, "Int32 reads back 1234");
  w = await session.write({ nodeId: `ns=${ns};s=Int32`, attributeId: AttributeIds.Value,
    value: { value: { dataType: DataType.Double, value: 1 } } });
  check(w.value === StatusCodes.BadTypeMismatch.value, "write of a Double into Int32 is Bad_TypeMismatch");
  w = await session.write({ nodeId: `ns=${ns};s=ReadOnly`, attributeId: AttributeIds.Value,
    value: { value: { dataType: DataType.Int32, value: 1 } } });
  check(w.value === StatusCodes.BadNotWritable.value, "write to ReadOnly is Bad_NotWritable");

  // Subscription: a monitored item follows a value the test changes.
  const subscription = ClientSubscription.create(session, {
    requestedPublishingInterval: 100, requestedLifetimeCount: 600, requestedMaxKeepAliveCount: 10,
    maxNotificationsPerPublish: 0, publishingEnabled: true, priority: 1,
  });
  await withTimeout(new Promise((resolve) => subscription.on("started", resolve)), 10000, "subscription start");
  const item = ClientMonitoredItem.create(subscription,
    { nodeId: `ns=${ns};s=Double`, attributeId: AttributeIds.Value },
    { samplingInterval: 100, discardOldest: true, queueSize: 10 }, TimestampsToReturn.Both);
  const seen = [];
  let wanted = null;
  item.on("changed", (dv) => { seen.push(dv.value.value); if (wanted && dv.value.value === wanted.value) wanted.resolve(); });
  await withTimeout(new Promise((resolve) => item.on("initialized", resolve)), 10000, "monitored item");
  await withTimeout(new Promise((resolve) => { if (seen.includes(2.25)) resolve(); else wanted = { value: 2.25, resolve }; }), 10000, "first value");
  check(true, "monitored item reports the initial value");
  console.log("CHANGE");
  await nextLine();
  await withTimeout(new Promise((resolve) => { if (seen.includes(42.5)) resolve(); else wanted = { value: 42.5, resolve }; }), 10000, "changed value");
  check(true, "monitored item follows the change");

  await subscription.modify({ requestedPublishingInterval: 200, requestedLifetimeCount: 600, requestedMaxKeepAliveCount: 10, maxNotificationsPerPublish: 0, priority: 1 });
  check(subscription.publishingInterval === 200, "ModifySubscription revises the interval");
  await subscription.setPublishingMode(false);
  await subscription.setPublishingMode(true);
  check(true, "SetPublishingMode");
  const republished = await new Promise((resolve) => session.republish(
    { subscriptionId: subscription.subscriptionId, retransmitSequenceNumber: 999999 }, (err, r) => resolve(err || r)));
  check(String(republished.message || republished).includes("BadMessageNotAvailable"), "Republish of an unknown message is Bad_MessageNotAvailable");
  await item.terminate();
  check(true, "DeleteMonitoredItems");
  await subscription.terminate();
  check(true, "DeleteSubscriptions");
  await session.close();
  check(true, "CloseSession");

  // User-name sessions: the operator may write, the viewer may not, a wrong password is refused.
  const operator = await client.createSession({ type: UserTokenType.UserName, userName: "operator", password: "op-secret" });
  w = await operator.write({ nodeId: `ns=${ns};s=Int16`, attributeId: AttributeIds.Value,
    value: { value: { dataType: DataType.Int16, value: -7 } } });
  check(w.isGood(), "operator writes Int16");
  await operator.close();
  const viewer = await client.createSession({ type: UserTokenType.UserName, userName: "viewer", password: "view-secret" });
  w = await viewer.write({ nodeId: `ns=${ns};s=Int16`, attributeId: AttributeIds.Value,
    value: { value: { dataType: DataType.Int16, value: 5 } } });
  check(w.value === StatusCodes.BadNotWritable.value, "viewer write is Bad_NotWritable");
  await viewer.close();
  let refused = false;
  try {
    await client.createSession({ type: UserTokenType.UserName, userName: "operator", password: "wrong" });
  } catch (e) {
    refused = true;
  }
  check(refused, "a wrong password is refused");

  await client.disconnect();
  console.log("DONE");
}

main().then(() => process.exit(0), (e) => { console.error(e && e.stack || e); process.exit(1); });
