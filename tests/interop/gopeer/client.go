package main

import (
	"context"
	"encoding/hex"
	"fmt"
	"net"
	"os"
	"strconv"
	"strings"
	"sync"
	"sync/atomic"
	"time"

	"google.golang.org/grpc"
	"google.golang.org/grpc/metadata"
	"google.golang.org/grpc/status"
	"google.golang.org/protobuf/proto"
	"google.golang.org/protobuf/reflect/protoreflect"
	"google.golang.org/protobuf/reflect/protoregistry"

	_ "kelm/clipb" // registers the control interface's messages
)

// A client of the daemon's socket. Every call is named by its method of
// client.cli.CLI; requests come and replies go as the hex of their
// encoding behind an "x" ("x" alone for an empty message), which the typed
// calls decode into and encode from the schema's Go types. A call's line:
// "ID CODE REPLY MESSAGE", CODE the status's number, REPLY "-" when none
// came, MESSAGE the status message in the same hex form.
//
//	call ID METHOD DEADLINE_MS METADATA REQ  a unary call; METADATA "-" or k=xHEX,...
//	raw ID METHOD DEADLINE_MS REQ            the same with REQ's bytes sent unread
//	stream ID METHOD N DEADLINE_MS REQ       a server stream: "ID.msg REPLY" for each
//	                                         message; cancelled after N (0: read all)
//	cancel ID METHOD AFTER_MS REQ            a unary call cancelled after AFTER_MS
//	repeat ID METHOD COUNT PAUSE_MS REQ      COUNT unary calls, PAUSE_MS apart:
//	                                         "ID ok=N failed=N [CODE MESSAGE of the first failure]"
//	parallel ID METHOD COUNT REQ             COUNT unary calls at once, the same line
//	sweep ID METHOD CONNS BASE_MS STEP_MS REQ  on CONNS connections of their own at once,
//	                                         connection i makes a call, waits
//	                                         BASE_MS + i*STEP_MS and makes another;
//	                                         "ID ok=N failed=N redialled=N ...", the
//	                                         last the connections made anew
//
// Each command's lines end with "end ID".

const cliService = "client.cli.CLI"

func client(args []string) {
	if len(args) != 1 {
		fmt.Fprintln(os.Stderr, "usage: gopeer client SOCKET")
		os.Exit(2)
	}
	conn, err := dial(args[0], nil)
	if err != nil {
		fmt.Fprintln(os.Stderr, "client:", err)
		os.Exit(1)
	}
	defer conn.Close()
	c := cliClient{conn, args[0]}
	commands(func(w []string) {
		if len(w) < 2 {
			say("%s BAD_COMMAND", w[0])
			return
		}
		id := w[1]
		defer say("end %s", id)
		if err := c.run(w); err != nil {
			say("%s BAD_COMMAND %v", id, err)
		}
	})
}

type cliClient struct {
	conn   *grpc.ClientConn
	socket string
}

// dial makes a connection of its own to the socket, without a bound on
// message sizes, as kelmarc's.
// Each connect made adds one to *dials when dials is not nil.
func dial(socket string, dials *int64) (*grpc.ClientConn, error) {
	return grpc.Dial("passthrough:///localhost", grpc.WithInsecure(),
		grpc.WithContextDialer(func(ctx context.Context, _ string) (net.Conn, error) {
			if dials != nil {
				atomic.AddInt64(dials, 1)
			}
			return (&net.Dialer{}).DialContext(ctx, "unix", socket)
		}),
		grpc.WithDefaultCallOptions(grpc.MaxCallRecvMsgSize(1<<30), grpc.MaxCallSendMsgSize(1<<30)))
}

func (c cliClient) run(w []string) error {
	id := w[1]
	argc := map[string]int{"call": 5, "raw": 4, "stream": 5, "cancel": 4, "repeat": 5, "parallel": 4, "sweep": 6}[w[0]]
	if argc == 0 || len(w) != argc+1 {
		return fmt.Errorf("unknown command or wrong arguments")
	}
	method := w[2]
	path := "/" + cliService + "/" + method
	req, err := unhex(w[len(w)-1])
	if err != nil {
		return err
	}
	num := func(i int) int { n, _ := strconv.Atoi(w[i]); return n }
	switch w[0] {
	case "call":
		md, err := parseMetadata(w[4])
		if err != nil {
			return err
		}
		ctx, cancel := context.WithTimeout(metadata.NewOutgoingContext(context.Background(), md),
			time.Duration(num(3))*time.Millisecond)
		defer cancel()
		reply, err := c.unary(ctx, method, req)
		if err != nil {
			return err
		}
		say("%s %s", id, reply)
	case "raw":
		ctx, cancel := context.WithTimeout(context.Background(), time.Duration(num(3))*time.Millisecond)
		defer cancel()
		var out frame
		err := c.conn.Invoke(ctx, path, &frame{req}, &out)
		say("%s %s", id, outcome(err, out.b))
	case "cancel":
		ctx, cancel := context.WithCancel(context.Background())
		timer := time.AfterFunc(time.Duration(num(3))*time.Millisecond, cancel)
		defer timer.Stop()
		reply, err := c.unary(ctx, method, req)
		if err != nil {
			return err
		}
		say("%s %s", id, reply)
	case "stream":
		in, outType, err := c.types(method)
		if err != nil {
			return err
		}
		if err := proto.Unmarshal(req, in); err != nil {
			return fmt.Errorf("request: %v", err)
		}
		ctx, cancel := context.WithTimeout(context.Background(), time.Duration(num(4))*time.Millisecond)
		defer cancel()
		s, err := c.conn.NewStream(ctx, &grpc.StreamDesc{ServerStreams: true}, path)
		if err == nil {
			err = s.SendMsg(in)
		}
		if err == nil {
			err = s.CloseSend()
		}
		for n := 0; err == nil; {
			m := outType.New().Interface()
			if err = s.RecvMsg(m); err != nil {
				break
			}
			b, _ := proto.MarshalOptions{Deterministic: true}.Marshal(m)
			say("%s.msg x%s", id, hex.EncodeToString(b))
			if n++; n == num(3) {
				cancel()
			}
		}
		if err.Error() == "EOF" {
			err = nil
		}
		say("%s %s", id, ended(err))
	case "sweep":
		var mu sync.Mutex
		var wg sync.WaitGroup
		ok, failed, first, redialled := 0, 0, "", 0
		for i := 0; i < num(3); i++ {
			wg.Add(1)
			go func(pause time.Duration) {
				defer wg.Done()
				var dials int64
				conn, err := dial(c.socket, &dials)
				if err != nil {
					return
				}
				defer conn.Close()
				defer func() {
					if atomic.LoadInt64(&dials) > 1 {
						mu.Lock()
						redialled++
						mu.Unlock()
					}
				}()
				for n := 0; n < 2; n++ {
					if n == 1 {
						time.Sleep(pause)
					}
					ctx, cancel := context.WithTimeout(context.Background(), 30*time.Second)
					var out frame
					err := conn.Invoke(ctx, path, &frame{req}, &out)
					cancel()
					mu.Lock()
					if err == nil {
						ok++
					} else if failed++; failed == 1 {
						st := status.Convert(err)
						first = fmt.Sprintf(" %d %s", int(st.Code()), st.Message())
					}
					mu.Unlock()
				}
			}(time.Duration(num(4)+i*num(5)) * time.Millisecond)
		}
		wg.Wait()
		say("%s ok=%d failed=%d redialled=%d%s", id, ok, failed, redialled, first)
	case "repeat", "parallel":
		count, pause := num(3), 0
		if w[0] == "repeat" {
			pause = num(4)
		}
		var mu sync.Mutex
		var wg sync.WaitGroup
		ok, failed, first := 0, 0, ""
		one := func() {
			defer wg.Done()
			ctx, cancel := context.WithTimeout(context.Background(), 30*time.Second)
			defer cancel()
			var out frame
			err := c.conn.Invoke(ctx, path, &frame{req}, &out)
			mu.Lock()
			defer mu.Unlock()
			if err == nil {
				ok++
				return
			}
			if failed++; failed == 1 {
				st := status.Convert(err)
				first = fmt.Sprintf(" %d %s", int(st.Code()), st.Message())
			}
		}
		for i := 0; i < count; i++ {
			if pause > 0 && i > 0 {
				time.Sleep(time.Duration(pause) * time.Millisecond)
			}
			wg.Add(1)
			if w[0] == "parallel" {
				go one()
			} else {
				one()
			}
		}
		wg.Wait()
		say("%s ok=%d failed=%d%s", id, ok, failed, first)
	}
	return nil
}

// unary makes a typed call: the request decoded into the method's input
// type, the reply read as its output type; the outcome's fields.
func (c cliClient) unary(ctx context.Context, method string, req []byte) (string, error) {
	in, outType, err := c.types(method)
	if err != nil {
		return "", err
	}
	if err := proto.Unmarshal(req, in); err != nil {
		return "", fmt.Errorf("request: %v", err)
	}
	reply := outType.New().Interface()
	if err := c.conn.Invoke(ctx, "/"+cliService+"/"+method, in, reply); err != nil {
		return outcome(err, nil), nil
	}
	b, err := proto.MarshalOptions{Deterministic: true}.Marshal(reply)
	if err != nil {
		return "", err
	}
	return outcome(nil, b), nil
}

// types gives a new request and the reply's type of a method of the schema.
func (cliClient) types(method string) (proto.Message, protoreflect.MessageType, error) {
	d, err := protoregistry.GlobalFiles.FindDescriptorByName(cliService)
	if err != nil {
		return nil, nil, err
	}
	m := d.(protoreflect.ServiceDescriptor).Methods().ByName(protoreflect.Name(method))
	if m == nil {
		return nil, nil, fmt.Errorf("no method %s in the schema", method)
	}
	in, err := protoregistry.GlobalTypes.FindMessageByName(m.Input().FullName())
	if err != nil {
		return nil, nil, err
	}
	out, err := protoregistry.GlobalTypes.FindMessageByName(m.Output().FullName())
	if err != nil {
		return nil, nil, err
	}
	return in.New().Interface(), out, nil
}

// outcome is "CODE REPLY MESSAGE" of a call.
func outcome(err error, reply []byte) string {
	st := status.Convert(err)
	r := "-"
	if err == nil {
		r = "x" + hex.EncodeToString(reply)
	}
	return fmt.Sprintf("%d %s x%s", int(st.Code()), r, hex.EncodeToString([]byte(st.Message())))
}

// ended is the outcome of a stream: no reply of its own.
func ended(err error) string {
	st := status.Convert(err)
	return fmt.Sprintf("%d - x%s", int(st.Code()), hex.EncodeToString([]byte(st.Message())))
}

func unhex(s string) ([]byte, error) {
	if !strings.HasPrefix(s, "x") {
		return nil, fmt.Errorf("%q: not x and hex", s)
	}
	return hex.DecodeString(s[1:])
}

func parseMetadata(s string) (metadata.MD, error) {
	md := metadata.MD{}
	if s == "-" {
		return md, nil
	}
	for _, kv := range strings.Split(s, ",") {
		at := strings.IndexByte(kv, '=')
		if at < 0 {
			return nil, fmt.Errorf("metadata %q", kv)
		}
		v, err := unhex(kv[at+1:])
		if err != nil {
			return nil, err
		}
		md.Append(kv[:at], string(v))
	}
	return md, nil
}
