// A yamux peer built on the reference Go implementation, driven by the interop tests: it connects to
// the test's TCP listener and runs one scenario in the client or server role. It prints "OK" and exits
// 0 when its side of the scenario held, or prints the failure and exits 1.
package main

import (
	"bytes"
	"encoding/binary"
	"errors"
	"flag"
	"fmt"
	"io"
	"io/ioutil"
	"log"
	"net"
	"os"
	"sync"
	"time"

	"github.com/hashicorp/yamux"
)

// pattern gives the deterministic bytes both sides expect (the same generator as the C++ tests).
func pattern(n int, seed uint32) []byte {
	out := make([]byte, n)
	x := seed
	for i := range out {
		x = x*1103515245 + 12345
		out[i] = byte(x >> 16)
	}
	return out
}

func fail(format string, args ...interface{}) {
	fmt.Printf("FAIL: "+format+"\n", args...)
	os.Exit(1)
}

// exchange is one stream's conversation from the side that speaks first: a length-prefixed request,
// then the whole response up to the peer's FIN, then our FIN.
func exchange(s *yamux.Stream, size int) error {
	req := pattern(size, s.StreamID()*7919+1)
	var hdr [8]byte
	binary.BigEndian.PutUint64(hdr[:], uint64(size))
	if _, err := s.Write(hdr[:]); err != nil {
		return err
	}
	if _, err := s.Write(req); err != nil {
		return err
	}
	resp, err := ioutil.ReadAll(s)
	if err != nil {
		return err
	}
	if want := pattern(size, s.StreamID()*7919+2); !bytes.Equal(resp, want) {
		return fmt.Errorf("stream %d: response of %d bytes differs", s.StreamID(), len(resp))
	}
	return s.Close()
}

// answer is the other side of exchange: read the request, check it, respond, close, wait for the FIN.
func answer(s *yamux.Stream) error {
	var hdr [8]byte
	if _, err := io.ReadFull(s, hdr[:]); err != nil {
		return err
	}
	size := int(binary.BigEndian.Uint64(hdr[:]))
	req := make([]byte, size)
	if _, err := io.ReadFull(s, req); err != nil {
		return err
	}
	if !bytes.Equal(req, pattern(size, s.StreamID()*7919+1)) {
		return fmt.Errorf("stream %d: request differs", s.StreamID())
	}
	if _, err := s.Write(pattern(size, s.StreamID()*7919+2)); err != nil {
		return err
	}
	return s.Close()
}

func main() {
	addr := flag.String("addr", "", "the test's TCP listener")
	role := flag.String("role", "client", "client or server")
	scenario := flag.String("scenario", "transfer", "what to do")
	streams := flag.Int("streams", 1, "streams at once")
	size := flag.Int("size", 1<<20, "bytes per direction and stream")
	window := flag.Int("window", 256*1024, "MaxStreamWindowSize")
	backlog := flag.Int("backlog", 256, "AcceptBacklog")
	flag.Parse()

	conn, err := net.Dial("tcp", *addr)
	if err != nil {
		fail("dial: %v", err)
	}
	cfg := yamux.DefaultConfig()
	cfg.MaxStreamWindowSize = uint32(*window)
	cfg.AcceptBacklog = *backlog
	cfg.KeepAliveInterval = 200 * time.Millisecond
	cfg.LogOutput = os.Stderr
	var sess *yamux.Session
	if *role == "client" {
		sess, err = yamux.Client(conn, cfg)
	} else {
		sess, err = yamux.Server(conn, cfg)
	}
	if err != nil {
		fail("session: %v", err)
	}

	switch *scenario {
	case "transfer": // we speak first on streams we open (client) or answer streams we accept (server)
		var wg sync.WaitGroup
		errs := make(chan error, *streams)
		for i := 0; i < *streams; i++ {
			wg.Add(1)
			go func() {
				defer wg.Done()
				if *role == "client" {
					s, err := sess.OpenStream()
					if err != nil {
						errs <- err
						return
					}
					errs <- exchange(s, *size)
				} else {
					s, err := sess.AcceptStream()
					if err != nil {
						errs <- err
						return
					}
					errs <- answer(s)
				}
			}()
		}
		wg.Wait()
		close(errs)
		for err := range errs {
			if err != nil {
				fail("%v", err)
			}
		}
	case "halfclose": // the other side writes and closes first, then reads our reply
		s, err := sess.AcceptStream()
		if err != nil {
			fail("accept: %v", err)
		}
		got, err := ioutil.ReadAll(s)
		if err != nil || string(got) != "first half" {
			fail("read %q, %v", got, err)
		}
		if _, err := s.Write([]byte("second half")); err != nil {
			fail("write after the peer's FIN: %v", err)
		}
		s.Close()
	case "reset": // the other side resets the stream while we write into it
		s, err := sess.AcceptStream()
		if err != nil {
			fail("accept: %v", err)
		}
		chunk := make([]byte, 64*1024)
		for i := 0; ; i++ {
			if _, err := s.Write(chunk); err != nil {
				if err != yamux.ErrConnectionReset {
					fail("write ended with %v", err)
				}
				break
			}
			if i > 1000 {
				fail("writes never failed")
			}
		}
	case "backlog": // never accept: opens beyond the backlog are reset
		time.Sleep(time.Second)
	case "ping": // ping the other side; it pings us too
		for i := 0; i < 5; i++ {
			if _, err := sess.Ping(); err != nil {
				fail("ping %d: %v", i, err)
			}
		}
		time.Sleep(300 * time.Millisecond)
	case "goaway": // keep a stream open, announce go-away, then answer on the old stream
		s, err := sess.AcceptStream()
		if err != nil {
			fail("accept: %v", err)
		}
		if err := sess.GoAway(); err != nil {
			fail("go away: %v", err)
		}
		if err := answer(s); err != nil {
			fail("old stream after go-away: %v", err)
		}
	case "wait": // keep the session until the other side ends it
		<-sess.CloseChan()
		fmt.Println("OK")
		os.Exit(0)
	default:
		fail("unknown scenario %q", *scenario)
	}
	// Let the other side finish reading before the connection goes.
	select {
	case <-sess.CloseChan():
	case <-time.After(2 * time.Second):
	}
	if err := sess.Close(); err != nil && !errors.Is(err, yamux.ErrSessionShutdown) {
		log.Printf("close: %v", err)
	}
	fmt.Println("OK")
}
