// A relay agent written in Go on the common Go libraries (gorilla/websocket, hashicorp/yamux,
// golang-jwt, protobuf's wire format), for the relay benchmark to run in place of ours and so
// compare the two in one run on one machine. It speaks the same protocol with the same settings:
// 4 KiB WebSocket buffers, a WebSocket message per write and each message read whole before its
// bytes are handed on, yamux as the server with a 10 s keep-alive, RS256 platform tokens verified
// for every connection, a 5 s dial and 15 minutes at most per connection. It relays TCP only and
// logs nothing.
//
//	go_agent RELAY_URL SESSION_TOKEN PUBLIC_KEY_PEM_FILE
//
// It prints "ready" once its session is up, answers each byte read on standard input with "k" (the
// benchmark's commands) and exits when standard input closes.
package main

import (
	"bufio"
	"bytes"
	"crypto/rsa"
	"errors"
	"fmt"
	"io"
	"net"
	"os"
	"runtime"
	"strings"
	"sync"
	"time"

	"github.com/golang-jwt/jwt"
	"github.com/gorilla/websocket"
	"github.com/hashicorp/yamux"
	"google.golang.org/protobuf/encoding/protowire"
)

const (
	typePrefix        = "type.googleapis.com/"
	maxFrame          = 4 << 20
	dialTimeout       = 5 * time.Second
	firstFrameTimeout = 15 * time.Second
	answerTimeout     = 15 * time.Second
	connectionLife    = 900 * time.Second
)

// wsConn is the WebSocket as a byte stream: a read hands out the current message's bytes (the
// message read whole first), a write is one binary message, Close drops the connection.
type wsConn struct {
	ws        *websocket.Conn
	buf       bytes.Buffer
	closeOnce sync.Once
}

func (c *wsConn) Read(p []byte) (int, error) {
	for c.buf.Len() == 0 { // an empty message carries nothing: the next one is read
		c.buf.Reset()
		_, r, err := c.ws.NextReader()
		if err != nil {
			return 0, err
		}
		if _, err := c.buf.ReadFrom(r); err != nil {
			return 0, err
		}
	}
	return c.buf.Read(p)
}

func (c *wsConn) Write(p []byte) (int, error) {
	if err := c.ws.WriteMessage(websocket.BinaryMessage, p); err != nil {
		return 0, err
	}
	return len(p), nil
}

func (c *wsConn) Close() error {
	var err error
	c.closeOnce.Do(func() { err = c.ws.Close() })
	return err
}

// ---- frames: a varint length, then a google.protobuf.Any ----

type byteReader struct{ r io.Reader }

func (b byteReader) ReadByte() (byte, error) {
	var one [1]byte
	if _, err := io.ReadFull(b.r, one[:]); err != nil {
		return 0, err
	}
	return one[0], nil
}

func readFrame(r io.Reader) (name string, value []byte, err error) {
	var length uint64
	br := byteReader{r}
	for shift := uint(0); ; shift += 7 {
		if shift >= 64 {
			return "", nil, errors.New("varint overflow")
		}
		c, err := br.ReadByte()
		if err != nil {
			return "", nil, err
		}
		length |= uint64(c&0x7f) << shift
		if c < 0x80 {
			break
		}
	}
	if length > maxFrame {
		return "", nil, fmt.Errorf("frame of %d bytes", length)
	}
	body := make([]byte, length)
	if _, err := io.ReadFull(r, body); err != nil {
		return "", nil, err
	}
	for len(body) > 0 {
		num, typ, n := protowire.ConsumeTag(body)
		if n < 0 {
			return "", nil, protowire.ParseError(n)
		}
		body = body[n:]
		if typ != protowire.BytesType {
			n = protowire.ConsumeFieldValue(num, typ, body)
		} else {
			var v []byte
			v, n = protowire.ConsumeBytes(body)
			switch num {
			case 1:
				name = string(v)
			case 2:
				value = v
			}
		}
		if n < 0 {
			return "", nil, protowire.ParseError(n)
		}
		body = body[n:]
	}
	return name[strings.LastIndexByte(name, '/')+1:], value, nil
}

// writeFrame writes the length and the Any in two writes, as the agent does.
func writeFrame(w io.Writer, name string, value []byte) error {
	var any []byte
	any = protowire.AppendTag(any, 1, protowire.BytesType)
	any = protowire.AppendString(any, typePrefix+name)
	if len(value) > 0 {
		any = protowire.AppendTag(any, 2, protowire.BytesType)
		any = protowire.AppendBytes(any, value)
	}
	if _, err := w.Write(protowire.AppendVarint(nil, uint64(len(any)))); err != nil {
		return err
	}
	_, err := w.Write(any)
	return err
}

func appendString(b []byte, num protowire.Number, s string) []byte {
	if s == "" {
		return b
	}
	return protowire.AppendString(protowire.AppendTag(b, num, protowire.BytesType), s)
}

type connectRequest struct {
	token, network, address string
	isDNS                   bool
}

func parseConnectRequest(b []byte) (connectRequest, error) {
	var req connectRequest
	for len(b) > 0 {
		num, typ, n := protowire.ConsumeTag(b)
		if n < 0 {
			return req, protowire.ParseError(n)
		}
		b = b[n:]
		switch {
		case typ == protowire.BytesType && num >= 1 && num <= 3:
			var v string
			v, n = protowire.ConsumeString(b)
			switch num {
			case 1:
				req.token = v
			case 2:
				req.network = v
			case 3:
				req.address = v
			}
		case typ == protowire.VarintType && num == 4:
			var v uint64
			v, n = protowire.ConsumeVarint(b)
			req.isDNS = v != 0
		default:
			n = protowire.ConsumeFieldValue(num, typ, b)
		}
		if n < 0 {
			return req, protowire.ParseError(n)
		}
		b = b[n:]
	}
	return req, nil
}

func connectResponse(established bool, reason string) []byte {
	var b []byte
	if established {
		b = protowire.AppendVarint(protowire.AppendTag(b, 1, protowire.VarintType), 1)
	}
	return appendString(b, 2, reason)
}

// ---- platform tokens ----

func validate(key *rsa.PublicKey, token string) error {
	claims := jwt.MapClaims{}
	_, err := jwt.ParseWithClaims(token, claims, func(t *jwt.Token) (interface{}, error) {
		if _, ok := t.Method.(*jwt.SigningMethodRSA); !ok {
			return nil, errors.New("unexpected signing method")
		}
		return key, nil
	})
	if err != nil {
		return fmt.Errorf("failed to parse platform token: %w", err)
	}
	for _, c := range []string{"agentGroupId", "connectorName", "connectorVersion"} {
		if s, _ := claims[c].(string); s == "" {
			return fmt.Errorf("%s is empty", c)
		}
	}
	return nil
}

// ---- relayed connections ----

func serve(stream *yamux.Stream, key *rsa.PublicKey) {
	defer stream.Close()
	stream.SetReadDeadline(time.Now().Add(firstFrameTimeout))
	name, value, err := readFrame(stream)
	if err != nil || name != "relay_protocol.ConnectRequest" {
		return
	}
	stream.SetReadDeadline(time.Time{})
	req, err := parseConnectRequest(value)
	if err != nil {
		return
	}
	answer := func(established bool, reason string) error {
		stream.SetWriteDeadline(time.Now().Add(answerTimeout))
		return writeFrame(stream, "relay_protocol.ConnectResponse", connectResponse(established, reason))
	}
	if err := validate(key, req.token); err != nil {
		answer(false, "Invalid platform token: "+err.Error())
		return
	}
	if req.isDNS || !strings.HasPrefix(req.network, "tcp") {
		answer(false, "Error connecting: only TCP is relayed here")
		return
	}
	target, err := net.DialTimeout(req.network, req.address, dialTimeout)
	if err != nil {
		answer(false, "Error connecting: "+err.Error())
		return
	}
	defer target.Close()
	if err := answer(true, ""); err != nil {
		return
	}
	// One direction ending ends the connection, and so does its lifetime (a timer rather than
	// deadlines: this yamux makes a timer for every wait under a deadline).
	var once sync.Once
	end := func() { once.Do(func() { target.Close(); stream.Close() }) }
	life := time.AfterFunc(connectionLife, end)
	defer life.Stop()
	done := make(chan struct{})
	go func() { io.Copy(target, stream); end(); close(done) }()
	io.Copy(stream, target)
	end()
	<-done
}

func run() error {
	if len(os.Args) != 4 {
		return errors.New("usage: go_agent RELAY_URL SESSION_TOKEN PUBLIC_KEY_PEM_FILE")
	}
	pem, err := os.ReadFile(os.Args[3])
	if err != nil {
		return err
	}
	key, err := jwt.ParseRSAPublicKeyFromPEM(pem)
	if err != nil {
		return err
	}
	dialer := websocket.Dialer{ReadBufferSize: 4096, WriteBufferSize: 4096, HandshakeTimeout: 45 * time.Second}
	ws, _, err := dialer.Dial(os.Args[1], nil)
	if err != nil {
		return err
	}
	conn := &wsConn{ws: ws}
	meta := appendString(nil, 1, "bench")
	meta = appendString(meta, 2, runtime.GOOS)
	meta = appendString(meta, 3, runtime.GOARCH)
	hello := appendString(nil, 1, os.Args[2])
	hello = protowire.AppendBytes(protowire.AppendTag(hello, 2, protowire.BytesType), meta)
	if err := writeFrame(conn, "relay_protocol.AgentConnect", hello); err != nil {
		return err
	}
	ws.SetReadDeadline(time.Now().Add(30 * time.Second))
	if name, _, err := readFrame(conn); err != nil || name != "relay_protocol.AgentConnectResponse" {
		return fmt.Errorf("handshake failed: %q %v", name, err)
	}
	ws.SetReadDeadline(time.Time{})
	config := yamux.DefaultConfig()
	config.KeepAliveInterval = 10 * time.Second
	config.LogOutput = io.Discard
	session, err := yamux.Server(conn, config)
	if err != nil {
		return err
	}
	go func() {
		for {
			stream, err := session.AcceptStream()
			if err != nil {
				return
			}
			go serve(stream, key)
		}
	}()
	fmt.Println("ready")
	in := bufio.NewReader(os.Stdin)
	for {
		if _, err := in.ReadByte(); err != nil {
			break
		}
		os.Stdout.WriteString("k")
	}
	return session.Close()
}

func main() {
	if err := run(); err != nil {
		fmt.Fprintln(os.Stderr, "go_agent:", err)
		os.Exit(1)
	}
}
