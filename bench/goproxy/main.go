// Command goproxy is the Go anchor of the load benchmark: a reverse proxy
// made of the standard library's httputil.ReverseProxy and nothing else,
// with a pool of kept-alive upstream connections large enough for the
// benchmark's connection counts.
package main

import (
	"flag"
	"fmt"
	"log"
	"net"
	"net/http"
	"net/http/httputil"
	"net/url"
	"os"
	"time"
)

func main() {
	listen := flag.String("listen", "127.0.0.1:0", "address to listen on")
	upstream := flag.String("upstream", "", "upstream base URL, such as http://127.0.0.1:9090")
	flag.Parse()

	target, err := url.Parse(*upstream)
	if err != nil || target.Host == "" {
		fmt.Fprintf(os.Stderr, "goproxy: bad -upstream %q\n", *upstream)
		os.Exit(2)
	}

	transport := http.DefaultTransport.(*http.Transport).Clone()
	transport.Proxy = nil
	transport.MaxIdleConns = 0 // no overall bound; the per-host bound applies
	transport.MaxIdleConnsPerHost = 1024
	transport.IdleConnTimeout = 300 * time.Second

	proxy := httputil.NewSingleHostReverseProxy(target)
	proxy.Transport = transport

	ln, err := net.Listen("tcp", *listen)
	if err != nil {
		log.Fatal(err)
	}
	fmt.Printf("listening on %s\n", ln.Addr())
	server := &http.Server{
		Handler:           proxy,
		ReadHeaderTimeout: 30 * time.Second,
		IdleTimeout:       300 * time.Second,
	}
	log.Fatal(server.Serve(ln))
}
