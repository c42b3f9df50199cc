module vantrel.invalid/bench/goproxy

go 1.19
