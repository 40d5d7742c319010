// A gRPC peer on grpc-go (Debian's, 1.33), which shares no code with the
// project's layer nor with gRPC C++: its HTTP/2 is Go's, its keepalive
// policy, connection ageing, deadlines and status handling grpc-go's own.
//
//	gopeer manager -listen ADDR -upstream ADDR [flags]   stands in for the manager
//	gopeer client SOCKET                                 a client of the daemon's socket
//
// Each reads commands on standard input, one a line, and answers on
// standard output; it ends when its standard input closes.
package main

import (
	"bufio"
	"fmt"
	"os"
	"strings"
	"sync"

	"google.golang.org/grpc/encoding"
	"google.golang.org/protobuf/proto"
)

// frame is a message passed on as its bytes, unread.
type frame struct{ b []byte }

// codec is the "proto" codec of both modes. Debian's grpc-go is built
// against the old protobuf API, whose codec cannot marshal messages that
// protoc-gen-go now writes; and a frame passes through as it is.
type codec struct{}

func (codec) Marshal(v interface{}) ([]byte, error) {
	switch m := v.(type) {
	case *frame:
		return m.b, nil
	case proto.Message:
		return proto.MarshalOptions{Deterministic: true}.Marshal(m)
	}
	return nil, fmt.Errorf("cannot marshal %T", v)
}

func (codec) Unmarshal(data []byte, v interface{}) error {
	switch m := v.(type) {
	case *frame:
		m.b = append([]byte(nil), data...)
		return nil
	case proto.Message:
		return proto.Unmarshal(data, m)
	}
	return fmt.Errorf("cannot unmarshal into %T", v)
}

func (codec) Name() string { return "proto" }

func init() { encoding.RegisterCodec(codec{}) }

// out writes whole lines to standard output from any goroutine.
var out = struct {
	sync.Mutex
	w *bufio.Writer
}{w: bufio.NewWriter(os.Stdout)}

func say(format string, args ...interface{}) {
	out.Lock()
	defer out.Unlock()
	fmt.Fprintf(out.w, format+"\n", args...)
	out.w.Flush()
}

// commands calls run with the words of each line of standard input until it closes.
func commands(run func(words []string)) {
	in := bufio.NewScanner(os.Stdin)
	in.Buffer(make([]byte, 1<<20), 64<<20)
	for in.Scan() {
		words := strings.Fields(in.Text())
		if len(words) > 0 {
			run(words)
		}
	}
}

func main() {
	if len(os.Args) < 2 {
		fmt.Fprintln(os.Stderr, "usage: gopeer manager|client ...")
		os.Exit(2)
	}
	switch os.Args[1] {
	case "manager":
		manager(os.Args[2:])
	case "client":
		client(os.Args[2:])
	default:
		fmt.Fprintln(os.Stderr, "unknown mode", os.Args[1])
		os.Exit(2)
	}
}
