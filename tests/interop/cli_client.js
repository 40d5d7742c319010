// A client of the daemon's control socket on @grpc/grpc-js, which shares no
// code with gRPC C++ (its HTTP/2 is Node's, its framing and status handling
// its own), so a fault that both ends of a gRPC C++ pair would agree on
// still shows here.
//
// Chosen over grpc-go from Debian: Node.js and npm come with these machines
// (Debian's nodejs and npm where they do not), `npm ci` of two packages and
// their lock takes seconds and nothing is compiled, and the client starts in
// a fraction of a second; grpc-go in GOPATH mode would compile its packages
// into a cold build cache on every fresh machine.
//
// usage: node cli_client.js <cli.proto> <socket path>
// Reads one command a line on standard input and prints one line per check,
// "<command> <code> <fields>", then "end <command>". Commands:
//   info | history | user | stats | set-manager ADDR | login USER PASSWORD
//   monitor N              reads N messages, then cancels the stream
//   submit CONTENT         a feedback; one "submit.progress" line per message
//   list [DEADLINE_MS]     ListFeedbacks: count, content bytes, first and last id
//   cancel                 a ListFeedbacks that is cancelled once the line "go" comes
//   flood N CONNECTIONS    N ListFeedbacks over CONNECTIONS connections at once:
//                          "flood.ended" for each that ends on its own; on the
//                          line "go" the rest are cancelled and counted
//   nope                   a method the service does not have
'use strict';

const readline = require('readline');
const grpc = require('@grpc/grpc-js');
const protoLoader = require('@grpc/proto-loader');

const [protoPath, socketPath] = process.argv.slice(2);
const pkg = grpc.loadPackageDefinition(
    protoLoader.loadSync(protoPath, {keepCase: true, longs: String, enums: String, defaults: true}));
const CLI = pkg.client.cli.CLI;

// Each client on a connection of its own (grpc-js shares connections between
// clients of one target otherwise), with no bound on message sizes, as kelmarc.
function newClient() {
  return new CLI('unix:' + socketPath, grpc.credentials.createInsecure(), {
    'grpc.use_local_subchannel_pool': 1,
    'grpc.max_receive_message_length': -1,
    'grpc.max_send_message_length': -1,
  });
}
const client = newClient();

const codeName = (code) => Object.keys(grpc.status).find((k) => grpc.status[k] === code) || String(code);
const say = (line) => process.stdout.write(line + '\n');
const deadline = (ms) => new Date(Date.now() + ms);

// A unary call as a promise of [error, reply].
function unary(c, method, req, ms = 30000) {
  return new Promise((resolve) => {
    c[method](req, {deadline: deadline(ms)}, (err, reply) => resolve([err, reply]));
  });
}

// "<what> OK <fields>" or "<what> <CODE> <message>".
function report(what, err, fields) {
  if (err) say(`${what} ${codeName(err.code)} ${err.details}`);
  else say(`${what} OK ${fields}`.trimEnd());
}

const input = readline.createInterface({input: process.stdin})[Symbol.asyncIterator]();
async function waitFor(word) {
  for (;;) {
    const next = await input.next();
    if (next.done || next.value.trim() === word) return;
  }
}

function listSummary(list) {
  const fbs = list.feedbacks;
  const bytes = fbs.reduce((n, f) => n + Buffer.byteLength(f.content), 0);
  const ids = fbs.length ? `${fbs[0].id} ${fbs[fbs.length - 1].id}` : '- -';
  return `count=${fbs.length} content_bytes=${bytes} ids=${ids}`;
}

const commands = {
  async info() {
    const [err, r] = await unary(client, 'Info', {});
    report('info', err, r && `version=${r.version} status=${r.status} user=${r.username}`);
  },
  async history() {
    const [err, r] = await unary(client, 'GetManagerHistory', {});
    report('history', err, r && `addresses=${r.addresses.join(',')}`);
  },
  async user() {
    const [err, r] = await unary(client, 'GetUserInfo', {});
    report('user', err, r && `username=${r.username} user_id=${r.user_id} email=${r.email} ` +
                           `traffic_used=${r.access ? r.access.traffic_used : '-'}`);
  },
  async stats() {
    const [err, r] = await unary(client, 'GetStats', {});
    report('stats', err, r && `tunnel_connected=${r.tunnel_connected} has_subscription=${r.has_subscription} ` +
                            `subscription_end=${r.subscription_end}`);
  },
  async 'set-manager'(addr) {
    const [err] = await unary(client, 'SetManagerAddr', {address: addr});
    report('set-manager', err, '');
  },
  async login(username, password) {
    const [err, r] = await unary(client, 'LoginWithPassword', {username, password});
    report('login', err, r && `state=${r.state}`);
  },
  async monitor(n) {
    const want = Number(n);
    const call = client.MonitorTunnel({});
    let seen = 0;
    await new Promise((resolve) => {
      call.on('data', (m) => {
        say(`monitor.message ${++seen} status=${m.status} version=${m.version}`);
        if (seen === want) call.cancel();
      });
      call.on('error', (err) => {
        say(`monitor ${codeName(err.code)} messages=${seen}`);
        resolve();
      });
      call.on('status', (st) => {
        if (st.code === grpc.status.OK) {
          say(`monitor OK messages=${seen}`);
          resolve();
        }
      });
    });
  },
  async submit(...words) {
    const call = client.SubmitFeedback({type: 1, content: words.join(' ')}, {deadline: deadline(30000)});
    await new Promise((resolve) => {
      call.on('data', (p) => say(`submit.progress ${p.stage} ${p.message}`));
      call.on('error', (err) => {
        say(`submit ${codeName(err.code)} ${err.details}`);
        resolve();
      });
      call.on('status', (st) => {
        if (st.code === grpc.status.OK) {
          say('submit OK');
          resolve();
        }
      });
    });
  },
  async list(ms) {
    const [err, r] = await unary(client, 'ListFeedbacks', {}, ms ? Number(ms) : 60000);
    report('list', err, r && listSummary(r));
  },
  async cancel() {
    let call;
    const ended = new Promise((resolve) => {
      call = client.ListFeedbacks({}, {deadline: deadline(60000)}, (err) => resolve(err));
    });
    say('cancel.started');
    await waitFor('go');
    call.cancel();
    const err = await ended;
    say(`cancel ${err ? codeName(err.code) : 'OK'}`);
  },
  async flood(n, connections) {
    const clients = Array.from({length: Number(connections)}, newClient);
    const pending = new Set();
    const endings = [];
    for (let i = 0; i < Number(n); i++) {
      const c = clients[i % clients.length];
      let call;
      endings.push(new Promise((resolve) => {
        call = c.ListFeedbacks({}, {deadline: deadline(120000)}, (err) => {
          const was = pending.delete(call);
          if (was) say(`flood.ended ${err ? codeName(err.code) : 'OK'} ${err ? err.details : ''}`.trimEnd());
          resolve(err ? codeName(err.code) : 'OK');
        });
      }));
      pending.add(call);
    }
    say(`flood.started ${n}`);
    await waitFor('go');
    const open = [...pending];
    pending.clear();
    for (const call of open) call.cancel();
    const codes = await Promise.all(endings);
    const counts = {};
    for (const c of codes) counts[c] = (counts[c] || 0) + 1;
    say(`flood open=${open.length} ` + Object.keys(counts).sort().map((k) => `${k}=${counts[k]}`).join(' '));
    for (const c of clients) c.close();
  },
  async nope() {
    const [err] = await new Promise((resolve) => {
      client.makeUnaryRequest('/client.cli.CLI/Nope', (b) => b, (b) => b, Buffer.alloc(0),
                              {deadline: deadline(30000)}, (e, r) => resolve([e, r]));
    });
    report('nope', err, 'answered');
  },
};

(async () => {
  for (;;) {
    const next = await input.next();
    if (next.done) break;
    const [name, ...args] = next.value.trim().split(/\s+/);
    if (name === '') continue;
    if (name === 'quit') break;
    const run = commands[name];
    if (run) await run(...args);
    else say(`${name} UNKNOWN_COMMAND`);
    say(`end ${name}`);
  }
  client.close();
  process.exit(0);
})();
