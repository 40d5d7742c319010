// A server of the CLI schema on @grpc/grpc-js, for js_server_test: the
// project's client against a peer that shares no code with gRPC C++ (its
// HTTP/2 is Node's, its framing, deadlines and status encoding its own).
//
// usage: node js_server.js <cli.proto> <socket path>
// Prints "listening" once bound, then one line per thing the test must see
// happen on this side:
//   deadline <method> <tag> <ms|none>   the deadline the call arrived with
//   cancelled <method> <tag>            the call was cancelled (by the client,
//                                       or its deadline passed)
// Methods served (the others answer UNIMPLEMENTED):
//   GetFeedbackById   echoes the id and the client's metadata
//   DeleteFeedback    fails NOT_FOUND with a message needing percent-encoding
//   MonitorTunnel     three messages, then OK with a trailer
//   SubmitFeedback    two messages, then waits for the cancellation
//   ListFeedbacks     waits for the cancellation (or the deadline)
//   AuthGenerateTotpQrCode  an answer of access_token bytes (see Pattern)
'use strict';

const grpc = require('@grpc/grpc-js');
const protoLoader = require('@grpc/proto-loader');

const [protoPath, socketPath] = process.argv.slice(2);
const pkg = grpc.loadPackageDefinition(
    protoLoader.loadSync(protoPath, {keepCase: true, longs: String, enums: String, defaults: true}));
const CLI = pkg.client.cli.CLI;

const say = (line) => process.stdout.write(line + '\n');
const note = (call) => call.metadata.get('x-kelm-note').join(',');

// Reports the deadline the call came with and its cancellation, if any.
function watch(method, call, tag) {
  // A number of milliseconds since the epoch, Infinity without grpc-timeout.
  const d = Number(call.getDeadline());
  say(`deadline ${method} ${tag} ${Number.isFinite(d) ? d - Date.now() : 'none'}`);
  call.on('cancelled', () => say(`cancelled ${method} ${tag}`));
}

// Byte i of a large answer; the test computes the same.
function pattern(n) {
  const b = Buffer.alloc(n);
  for (let i = 0; i < n; i++) b[i] = (i * 31 + (i >> 12)) & 0xff;
  return b;
}

const impl = {
  GetFeedbackById(call, done) {
    const initial = new grpc.Metadata();
    initial.set('x-kelm-initial', 'early');
    call.sendMetadata(initial);
    const trailer = new grpc.Metadata();
    trailer.set('x-kelm-seen', note(call));
    done(null, {id: 'echo:' + call.request.id, content: note(call)}, trailer);
  },
  DeleteFeedback(call, done) {
    done({code: grpc.status.NOT_FOUND, details: `no feedback «${call.request.id}» — 100% gone, 日本語 ok?`});
  },
  MonitorTunnel(call) {
    for (let i = 1; i <= 3; i++) call.write({version: `v${i}`, status: 'STATUS_CONNECTED'});
    const trailer = new grpc.Metadata();
    trailer.set('x-kelm-count', '3');
    call.end(trailer);
  },
  SubmitFeedback(call) {
    watch('SubmitFeedback', call, call.request.content);
    call.write({stage: 'STAGE_COLLECTING_LOG', message: 'one'});
    call.write({stage: 'STAGE_UPLOADING', message: 'two'});
  },
  ListFeedbacks(call) {
    watch('ListFeedbacks', call, note(call));
  },
  AuthGenerateTotpQrCode(call, done) {
    done(null, {qr_png: pattern(Number(call.request.access_token)), secret: 'big'});
  },
};

const server = new grpc.Server({'grpc.max_receive_message_length': -1, 'grpc.max_send_message_length': -1});
server.addService(CLI.service, impl);
server.bindAsync('unix:' + socketPath, grpc.ServerCredentials.createInsecure(), (err) => {
  if (err) {
    process.stderr.write(`bind: ${err.message}\n`);
    process.exit(1);
  }
  say('listening');
});
// The test closes this end of the pipe when it is done.
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
