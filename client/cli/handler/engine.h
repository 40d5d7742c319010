// The RPC runtime's event engine for kelmarc, which makes a few calls and
// ends. The runtime's own engine starts a worker thread per processor and
// one for its timers as the runtime starts, and kelmarc never gives them
// work: its connection, calls, deadlines and keepalive pings all run on the
// runtime's poller, on the calling thread. This engine runs whatever it is
// given in order on one thread, started at its first task; a command's calls
// give it none.
#pragma once

namespace client::cli::handler {

// Makes the runtime create this engine from now on; takes effect at the next
// start of the runtime, so it is called before the first channel.
void UseOneThreadEngine();

}  // namespace client::cli::handler
