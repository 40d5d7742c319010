package main

import (
	"context"
	"flag"
	"fmt"
	"io"
	"net"
	"os"
	"strings"
	"sync/atomic"
	"time"

	"google.golang.org/grpc"
	"google.golang.org/grpc/keepalive"
	"google.golang.org/grpc/metadata"
	"google.golang.org/grpc/stats"
)

// The manager's stand-in: grpc-go's server with its keepalive policy and,
// if asked, connection ageing. It answers Ping itself and passes every other
// call on to the development manager (-upstream), frames unread, so the
// sign-in, the manager's answers and the control stream's orders stay the
// development manager's while the link's transport is grpc-go's.
//
// Commands: "stats" answers "stats connections=N pings=N calls=N".

const managerService = "manager.v25.client.KelmClient"

var counts struct{ conns, pings, calls int64 }

func manager(args []string) {
	fs := flag.NewFlagSet("manager", flag.ExitOnError)
	listen := fs.String("listen", "127.0.0.1:0", "address to serve on")
	upstream := fs.String("upstream", "", "the development manager's address (plaintext)")
	// grpc-go's own defaults unless told otherwise.
	minPing := fs.Duration("min-ping", 5*time.Minute, "keepalive enforcement: least time between a client's pings")
	permit := fs.Bool("permit-without-stream", false, "keepalive enforcement: pings allowed without a call")
	maxAge := fs.Duration("max-age", 0, "close connections this old (GOAWAY), 0 for never")
	maxAgeGrace := fs.Duration("max-age-grace", 0, "calls' time to end after the age's GOAWAY, 0 for no end")
	fs.Parse(args)
	if *upstream == "" {
		fmt.Fprintln(os.Stderr, "manager: -upstream is needed")
		os.Exit(2)
	}

	conn, err := grpc.Dial(*upstream, grpc.WithInsecure(),
		grpc.WithDefaultCallOptions(grpc.MaxCallRecvMsgSize(1<<30), grpc.MaxCallSendMsgSize(1<<30)))
	if err != nil {
		fmt.Fprintln(os.Stderr, "manager: upstream:", err)
		os.Exit(1)
	}
	opts := []grpc.ServerOption{
		grpc.KeepaliveEnforcementPolicy(keepalive.EnforcementPolicy{MinTime: *minPing, PermitWithoutStream: *permit}),
		grpc.MaxRecvMsgSize(1 << 30),
		grpc.MaxSendMsgSize(1 << 30),
		grpc.UnknownServiceHandler(forwardTo(conn)),
		grpc.StatsHandler(connCounter{}),
	}
	if *maxAge > 0 {
		kp := keepalive.ServerParameters{MaxConnectionAge: *maxAge}
		if *maxAgeGrace > 0 {
			kp.MaxConnectionAgeGrace = *maxAgeGrace
		}
		opts = append(opts, grpc.KeepaliveParams(kp))
	}
	srv := grpc.NewServer(opts...)
	srv.RegisterService(&grpc.ServiceDesc{
		ServiceName: managerService,
		HandlerType: (*interface{})(nil),
		Methods:     []grpc.MethodDesc{{MethodName: "Ping", Handler: ping}},
	}, struct{}{})

	lis, err := net.Listen("tcp", *listen)
	if err != nil {
		fmt.Fprintln(os.Stderr, "manager:", err)
		os.Exit(1)
	}
	go srv.Serve(lis)
	say("listening %s", lis.Addr())
	commands(func(words []string) {
		switch words[0] {
		case "stats":
			say("stats connections=%d pings=%d calls=%d", atomic.LoadInt64(&counts.conns),
				atomic.LoadInt64(&counts.pings), atomic.LoadInt64(&counts.calls))
		default:
			say("%s UNKNOWN_COMMAND", words[0])
		}
	})
	srv.Stop()
	conn.Close()
}

// Ping (Empty -> Empty): the link's health check, answered here.
func ping(_ interface{}, _ context.Context, dec func(interface{}) error, _ grpc.UnaryServerInterceptor) (interface{}, error) {
	var in frame
	if err := dec(&in); err != nil {
		return nil, err
	}
	atomic.AddInt64(&counts.pings, 1)
	return &frame{}, nil
}

// forwardTo passes a call on to conn: its metadata and deadline, its
// messages both ways, the answer's headers, trailers and status.
func forwardTo(conn *grpc.ClientConn) grpc.StreamHandler {
	return func(_ interface{}, ss grpc.ServerStream) error {
		atomic.AddInt64(&counts.calls, 1)
		method, _ := grpc.MethodFromServerStream(ss)
		in, _ := metadata.FromIncomingContext(ss.Context())
		md := metadata.MD{}
		for k, v := range in {
			if !strings.HasPrefix(k, ":") && k != "user-agent" {
				md[k] = v
			}
		}
		ctx, cancel := context.WithCancel(metadata.NewOutgoingContext(ss.Context(), md))
		defer cancel()
		cs, err := conn.NewStream(ctx, &grpc.StreamDesc{ServerStreams: true, ClientStreams: true}, method)
		if err != nil {
			return err
		}
		go func() {
			for {
				var f frame
				if err := ss.RecvMsg(&f); err != nil {
					if err == io.EOF {
						cs.CloseSend()
					} else {
						cancel()
					}
					return
				}
				if err := cs.SendMsg(&f); err != nil {
					return
				}
			}
		}()
		headerSent := false
		for {
			var f frame
			err := cs.RecvMsg(&f)
			if !headerSent {
				if h, herr := cs.Header(); herr == nil && len(h) > 0 {
					ss.SendHeader(h)
				}
				headerSent = true
			}
			if err != nil {
				ss.SetTrailer(cs.Trailer())
				if err == io.EOF {
					return nil
				}
				return err
			}
			if err := ss.SendMsg(&f); err != nil {
				return err
			}
		}
	}
}

// connCounter counts the connections the server took.
type connCounter struct{}

func (connCounter) TagRPC(ctx context.Context, _ *stats.RPCTagInfo) context.Context   { return ctx }
func (connCounter) HandleRPC(context.Context, stats.RPCStats)                         {}
func (connCounter) TagConn(ctx context.Context, _ *stats.ConnTagInfo) context.Context { return ctx }
func (connCounter) HandleConn(_ context.Context, s stats.ConnStats) {
	if _, ok := s.(*stats.ConnBegin); ok {
		atomic.AddInt64(&counts.conns, 1)
	}
}
