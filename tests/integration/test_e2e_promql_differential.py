"""Differential test of the PromQL parser and printer against Prometheus 2.42 itself.

Random expressions over the whole language, well-formed and broken, go to the
service's parser (through tests/promql/roundtrip_main.cpp) and to Prometheus's
query API. For every text the two must agree on accepting or refusing it; for
every accepted text the printed form must be accepted by Prometheus, evaluate to
the same answer as the original on the sample data, and print to itself again.

Environment:
  VANTREL_PROMQL_DIFF_COUNT    expressions to try (default 10000)
  VANTREL_PROMQL_DIFF_SECONDS  stop generating after this long (default 60)
  VANTREL_PROMQL_DIFF_SEED     seed of the generator (default 14)
  VANTREL_PROMQL_ROUNDTRIP     the parser's front end (default build/{release,asan}/tests/promql_roundtrip)
The counts of a run are printed on standard error.
"""

import http.client
import json
import os
import random
import subprocess
import sys
import time
import unittest
import urllib.parse

import peers
from peers import T0, T_END

ROOT = peers.ROOT
EVAL_TIME = T_END - 600

# Prometheus 2.42's function table: name, argument kinds (s scalar, v instant
# vector, m range vector, t string), how many of the last kind may repeat
# ("?" optional, "*" any number), result kind.
FUNCTIONS = [
    ("abs", "v", "", "v"), ("absent", "v", "", "v"), ("absent_over_time", "m", "", "v"),
    ("acos", "v", "", "v"), ("acosh", "v", "", "v"), ("asin", "v", "", "v"), ("asinh", "v", "", "v"),
    ("atan", "v", "", "v"), ("atanh", "v", "", "v"), ("avg_over_time", "m", "", "v"),
    ("ceil", "v", "", "v"), ("changes", "m", "", "v"), ("clamp", "vss", "", "v"),
    ("clamp_max", "vs", "", "v"), ("clamp_min", "vs", "", "v"), ("cos", "v", "", "v"),
    ("cosh", "v", "", "v"), ("count_over_time", "m", "", "v"), ("day_of_month", "v", "?", "v"),
    ("day_of_week", "v", "?", "v"), ("day_of_year", "v", "?", "v"), ("days_in_month", "v", "?", "v"),
    ("deg", "v", "", "v"), ("delta", "m", "", "v"), ("deriv", "m", "", "v"), ("exp", "v", "", "v"),
    ("floor", "v", "", "v"), ("histogram_count", "v", "", "v"), ("histogram_fraction", "ssv", "", "v"),
    ("histogram_quantile", "sv", "", "v"), ("histogram_sum", "v", "", "v"),
    ("holt_winters", "mss", "", "v"), ("hour", "v", "?", "v"), ("idelta", "m", "", "v"),
    ("increase", "m", "", "v"), ("irate", "m", "", "v"), ("label_join", "vttt", "*", "v"),
    ("label_replace", "vtttt", "", "v"), ("last_over_time", "m", "", "v"), ("ln", "v", "", "v"),
    ("log10", "v", "", "v"), ("log2", "v", "", "v"), ("max_over_time", "m", "", "v"),
    ("min_over_time", "m", "", "v"), ("minute", "v", "?", "v"), ("month", "v", "?", "v"),
    ("pi", "", "", "s"), ("predict_linear", "ms", "", "v"), ("present_over_time", "m", "", "v"),
    ("quantile_over_time", "sm", "", "v"), ("rad", "v", "", "v"), ("rate", "m", "", "v"),
    ("resets", "m", "", "v"), ("round", "vs", "?", "v"), ("scalar", "v", "", "s"), ("sgn", "v", "", "v"),
    ("sin", "v", "", "v"), ("sinh", "v", "", "v"), ("sort", "v", "", "v"), ("sort_desc", "v", "", "v"),
    ("sqrt", "v", "", "v"), ("stddev_over_time", "m", "", "v"), ("stdvar_over_time", "m", "", "v"),
    ("sum_over_time", "m", "", "v"), ("tan", "v", "", "v"), ("tanh", "v", "", "v"), ("time", "", "", "s"),
    ("timestamp", "v", "", "v"), ("vector", "s", "", "v"), ("year", "v", "?", "v"),
]
# Names Prometheus 2.42 does not know, some of them functions of later versions.
UNKNOWN_FUNCTIONS = ["info", "mad_over_time", "sort_by_label", "limitk", "histogram_stddev",
                     "double_exponential_smoothing", "first_over_time", "Rate", "foo"]
AGGREGATIONS = ["sum", "avg", "count", "min", "max", "group", "stddev", "stdvar"]
PARAM_AGGREGATIONS = ["topk", "bottomk", "quantile", "count_values"]
ARITHMETIC = ["+", "-", "*", "/", "%", "^", "atan2"]
COMPARISONS = ["==", "!=", "<=", "<", ">=", ">"]
SETS = ["and", "or", "unless"]
METRICS = ["vt_cpu_seconds_total", "vt_memory_bytes", "up", "vt_http_requests_total",
           "vt_http_request_duration_seconds_bucket", "vt_http_request_duration_seconds_count",
           "vt_instance_info", "nothing_here", "job:rate:sum", "sum", "by", "offset", "and",
           "without", "start", "end", "group", "count_values", "inf_x", "nan_y"]
LABELS = ["instance", "job", "mode", "le", "code", "project_id", "nope", "on", "by", "bool",
          "group_left", "offset", "start", "end", "atan2", "sum", "without", "inf", "_x"]
VALUES = ["vm-a", "vm-b", "infra", "node", "api", "system", "user", "", "200", "0.5",
          "669a384ff11051fd89ca29d32f344d23", "7b7d541f45dc530ebd5ef35024692723"]
PATTERNS = ["vm-.*", ".+", ".*", "vm-(a|b)", "(?i)VM-A", "[a-z]+", "a{2,3}", "\\\\d+", "infra|node",
            "(", "[", "*", "x{1001}", "\\\\C", "", "\\\\p{Kawi}", "\\\\p{Greek}", "(?<n>x)", "(?P<n>x)",
            "\\\\z", "\\\\Z", "[[:word:]]", "(?x)a", "\\\\pN", "[^\\\\P{Vithkuqi}]", "a{,5}", "\\\\Qa.b\\\\E"]
UNITS = ["y", "w", "d", "h", "m", "s", "ms"]

# Tokens that broken expressions are made of, besides pieces of good ones.
NOISE = ["(", ")", "[", "]", "{", "}", ",", ":", "@", "-", "+", "*", "^", "==", "=~", "!~", "!", "=",
         " offset ", " by ", " without ", " on ", " ignoring ", " group_left ", " bool ", " and ",
         " atan2 ", "start()", "end()", "5m", "1m0s", "0s", "1.5m", "1h1h", "-5m", "1e3", "0x1f",
         "Inf", "NaN", '"a"', "'b'", "`c`", "#", "\n", "# c\n", " ", "sum", "rate(", "x", "1",
         "\\", '"', "\xe9", "[5m", ":]", "_", ".", "$", ";", "$__rate_interval", "@ 1", "@ end()",
         "\\x41", "\\u12", "\\400", "\\101", "\\U0010ffff", "\\ud800", "1e999", "0x", "[ 5m", "5m x",
         "::", "a:b", "ms", "1y2w", "0ms", "292y", "293y", "1ms", "@ -1", "offset - ", "]]", "((", "}}",
         "group_left()", "by (a,)", ",)", "09", "0x8000000000000000", "1e-400", ".5", "5.", "\r",
         "\t", "\xef\xbf\xbd", "\x00", "\x7f", "\u2028", "inf", "nan", "count_values", "topk(",
         "label_join(", "pi()", "time", "vector(", "[5m:]", "[5m:1m]", "offset -", "@ start()",
         "`", "'", "?", "|", "&", "~"]


class Generator:
    """Random PromQL texts of a given kind: s, v, m or t."""

    def __init__(self, rng):
        self.r = rng
        self.subqueries = 0  # subqueries around the expression being made

    def chance(self, p):
        return self.r.random() < p

    def ws(self):
        if self.chance(0.9):
            return " " if self.chance(0.5) else ""
        return self.r.choice(["  ", "\n", "\t", " # note\n", "\r\n"])

    def keyword(self, word):
        if self.chance(0.15):
            return "".join(c.upper() if self.chance(0.5) else c for c in word)
        return word

    def duration(self):
        r = self.r
        if self.chance(0.5):
            return "%d%s" % (r.choice([1, 2, 5, 10, 15, 30, 90]), r.choice(["s", "m", "h"]))
        # Go's way of writing durations, as Grafana sends $__rate_interval.
        start = r.randrange(2, len(UNITS))
        parts = []
        for unit in UNITS[start:start + r.randint(1, 3)]:
            parts.append("%d%s" % (r.choice([0, 1, 2, 15, 30, 45, 250]), unit))
        return "".join(parts)

    def modifiers(self):
        out = ""
        order = self.r.random() < 0.5
        at = ""
        if self.chance(0.25):
            choice = self.r.random()
            if choice < 0.3:
                at = " @ " + self.keyword("start") + "()"
            elif choice < 0.6:
                at = " @ " + self.keyword("end") + "()"
            else:
                ts = self.r.choice([T0 + 600, T0 + 1200.5, T_END, T0 + 1800.1234, T0 - 99999, 0,
                                    "-1", "+%d" % (T0 + 900), "1.7040684e9", "0x65920080"])
                at = " @ %s" % ts
        offset = ""
        if self.chance(0.25):
            sign = "-" if self.chance(0.3) else ""
            offset = " %s %s%s" % (self.keyword("offset"), sign, self.duration())
        out = at + offset if order else offset + at
        return out

    def matchers(self):
        r = self.r
        items = []
        for _ in range(r.choice([0, 1, 1, 2, 3])):
            label = r.choice(LABELS)
            op = r.choice(["=", "=", "!=", "=~", "!~"])
            value = r.choice(PATTERNS) if "~" in op else r.choice(VALUES)
            quote = r.choice(['"', '"', "'", "`"])
            if quote == "`":
                value = value.replace("\\\\", "\\")
            items.append("%s%s%s%s%s" % (label, op, quote, value, quote))
        if not items and self.chance(0.5):
            return ""
        sep = "," + self.ws()
        return "{" + sep.join(items) + ("," if items and self.chance(0.1) else "") + "}"

    def selector(self):
        name = self.r.choice(METRICS) if self.chance(0.85) else ""
        m = self.matchers()
        if not name and not m:
            m = '{job="node"}'
        return name + m

    def labels(self):
        items = self.r.sample(LABELS, self.r.choice([0, 1, 1, 2]))
        return "(" + ", ".join(items) + ("," if items and self.chance(0.15) else "") + ")"

    def gen(self, kind, depth=0):
        r = self.r
        leaf = depth >= 4 or self.chance(0.3 + 0.15 * depth)
        if kind == "t":
            return r.choice(['"a"', "'b\\n'", '"dst"', '"$1"', '"(.*)"', "`raw`", '","', '"x\\u00e9"',
                             '"\\x41\\101\\U0001F600"', "'\\''", '"\\""', '"\\a\\b\\f\\v\\t"',
                             '"\\xff"', '"\\u2028"', "`a\nb`", '"\\\\"', '"\u00e9\u4e2d"'])
        if kind == "s":
            if leaf:
                return r.choice(["1", "2", "0.5", "-1", "1e3", "0x10", "010", "Inf", "-Inf", "NaN",
                                 ".5", "5.", "1e-3", "1E2", "0", "99999999999999999999", "time()",
                                 "pi()", "1e999", "0x8000000000000000", "0x7fffffffffffffff", "1e-400",
                                 "09", "08.5", "0755", "0X1F", "1e+2", "iNf", "+nan", "1e", "0e0",
                                 "4.9e-324", "1.7976931348623157e308", "1.8e308", "00", "0x0"])
            choice = r.random()
            if choice < 0.35:
                op = r.choice(ARITHMETIC + COMPARISONS)
                mod = " bool" if op in COMPARISONS else ""
                return "%s %s%s %s" % (self.gen("s", depth + 1), op, mod, self.gen("s", depth + 1))
            if choice < 0.5:
                return "(" + self.gen("s", depth + 1) + ")"
            if choice < 0.6:
                return r.choice(["-", "+"]) + self.gen("s", depth + 1)
            return "scalar(" + self.gen("v", depth + 1) + ")"
        if kind == "m":
            if leaf or self.chance(0.5):
                return self.selector() + "[" + self.duration() + "]" + self.modifiers()
            if self.subqueries >= 2:
                return self.selector() + "[" + self.duration() + "]" + self.modifiers()
            self.subqueries += 1
            inner = "(" + self.gen("v", depth + 1) + ")"
            self.subqueries -= 1
            # At most some tens of steps, so that nested subqueries stay cheap.
            rangeText, step = self.r.choice([("5m", "1m"), ("10m", ""), ("1h", "2m"), ("30m", "1m0s"),
                                             ("1h0m0s", "5m"), ("15m", "30s"), ("2m", "")])
            return "%s[%s:%s]%s" % (inner, rangeText, step, self.modifiers())
        # Instant vectors.
        if leaf:
            return self.selector() + self.modifiers()
        choice = r.random()
        if choice < 0.25:
            return self.call("v", depth)
        if choice < 0.45:
            op = r.choice(AGGREGATIONS + PARAM_AGGREGATIONS)
            grouping = ""
            if self.chance(0.5):
                grouping = self.keyword(r.choice(["by", "without"])) + self.ws() + self.labels()
            args = self.gen("v", depth + 1)
            if op in PARAM_AGGREGATIONS:
                param = self.gen("t" if op == "count_values" else "s", depth + 1)
                if op == "quantile":
                    param = r.choice(["0.5", "0.9", param])
                args = param + "," + self.ws() + args
            body = "(" + args + ")"
            if grouping and self.chance(0.5):
                return self.keyword(op) + body + " " + grouping
            return self.keyword(op) + (" " + grouping + " " if grouping else "") + body
        if choice < 0.75:
            op = r.choice(ARITHMETIC + COMPARISONS + SETS)
            lhs_kind, rhs_kind = "v", "v"
            if op not in SETS and self.chance(0.3):
                lhs_kind, rhs_kind = r.choice([("s", "v"), ("v", "s")])
            mod = ""
            if op in COMPARISONS and self.chance(0.3):
                mod += " " + self.keyword("bool")
            if lhs_kind == rhs_kind == "v" and self.chance(0.4):
                mod += " " + self.keyword(r.choice(["on", "ignoring"])) + self.labels()
                if op not in SETS and self.chance(0.4):
                    mod += " " + self.keyword(r.choice(["group_left", "group_right"]))
                    if self.chance(0.6):
                        mod += self.labels()
            return "%s %s%s %s" % (self.gen(lhs_kind, depth + 1), self.keyword(op) if op in SETS
                                   else op, mod, self.gen(rhs_kind, depth + 1))
        if choice < 0.85:
            return "(" + self.ws() + self.gen("v", depth + 1) + self.ws() + ")"
        if choice < 0.92:
            return r.choice(["-", "+"]) + self.gen("v", depth + 1)
        return "vector(" + self.gen("s", depth + 1) + ")"

    def call(self, result, depth):
        candidates = [f for f in FUNCTIONS if f[3] == result[0]]
        name, kinds, repeat, _ = self.r.choice(candidates)
        kinds = list(kinds)
        if repeat == "?" and self.chance(0.5):
            kinds = kinds[:-1]
        if repeat == "*":
            kinds += kinds[-1:] * self.r.choice([0, 0, 1, 2])
        args = [self.gen(k, depth + 1) for k in kinds]
        if name == "label_replace":
            args[1:] = ['"dst"', '"$1"', '"instance"', self.r.choice(['"vm-(.*)"', '"(.*)"', '"("'])]
        return name + "(" + ("," + self.ws()).join(args) + ")"

    def wellFormed(self):
        kind = self.r.choice(["v", "v", "v", "v", "s", "m", "t"])
        return self.gen(kind)

    def tokenSoup(self):
        """Tokens of the language in any order, without a grammar."""
        pieces = [self.r.choice(NOISE + METRICS + LABELS + ARITHMETIC + COMPARISONS + SETS)
                  for _ in range(self.r.randint(1, 8))]
        return "".join(p + (" " if self.chance(0.4) else "") for p in pieces)

    def broken(self):
        if self.chance(0.2):
            return self.tokenSoup()
        text = self.wellFormed()
        r = self.r
        for _ in range(r.choice([1, 1, 2, 3])):
            pos = r.randint(0, len(text))
            action = r.random()
            if action < 0.35:
                text = text[:pos] + r.choice(NOISE) + text[pos:]
            elif action < 0.6 and text:
                end = min(len(text), pos + r.choice([1, 1, 2, 4]))
                text = text[:pos] + text[end:]
            elif action < 0.8 and text:
                end = min(len(text), pos + r.choice([1, 3, 6]))
                text = text[:pos] + r.choice(NOISE) + text[end:]
            else:
                other = self.wellFormed()
                cut = r.randint(0, len(other))
                text = text[:pos] + other[cut:cut + r.randint(1, 8)] + text[pos:]
        if r.random() < 0.05:
            text = r.choice(UNKNOWN_FUNCTIONS) + "(" + self.gen("v", 2) + ")"
        return text


def roundtripTool():
    explicit = os.environ.get("VANTREL_PROMQL_ROUNDTRIP")
    if explicit:
        return explicit
    for flavour in ("release", "asan"):
        path = os.path.join(ROOT, "build", flavour, "tests", "promql_roundtrip")
        if os.access(path, os.X_OK):
            return path
    # A tree built for the service binary alone: add the front end to it.
    release = os.path.join(ROOT, "build", "release")
    if os.path.isdir(release):
        subprocess.run(["cmake", "--build", release, "--target", "promql_roundtrip", "-j2"], check=True,
                       stdout=subprocess.DEVNULL)
        return os.path.join(release, "tests", "promql_roundtrip")
    raise AssertionError("no promql_roundtrip binary: build it with scripts/build.sh release")


class Parser:
    """The service's parser and printer behind the line protocol of promql_roundtrip."""

    def __init__(self):
        self.proc = subprocess.Popen([roundtripTool()], stdin=subprocess.PIPE, stdout=subprocess.PIPE)

    def parse(self, texts):
        payload = b"".join(t.encode("utf-8", "surrogateescape").hex().encode() + b"\n" for t in texts)
        out = []
        # One batch at a time so that neither pipe fills up.
        self.proc.stdin.write(payload)
        self.proc.stdin.flush()
        for _ in texts:
            line = self.proc.stdout.readline().decode().rstrip("\n")
            verdict, _, data = line.partition(" ")
            out.append((verdict == "OK", bytes.fromhex(data).decode("utf-8", "surrogateescape")))
        return out

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(10)


class Prometheus:
    """Prometheus's query API over one kept-alive connection."""

    def __init__(self, port):
        self.port = port
        self.conn = None

    def query(self, text, path="/api/v1/query", extra=None):
        params = {"time": EVAL_TIME} if path == "/api/v1/query" else dict(extra or {})
        # Some random nestings of subqueries are costly to evaluate; they stop
        # early, and such answers are not compared.
        params["timeout"] = "3s"
        body = ("query=" + urllib.parse.quote_from_bytes(text.encode("utf-8", "surrogateescape"))
                + "&" + urllib.parse.urlencode(params)).encode()
        for attempt in range(2):
            try:
                if self.conn is None:
                    self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
                self.conn.request("POST", path, body,
                                  {"Content-Type": "application/x-www-form-urlencoded"})
                answer = self.conn.getresponse()
                return answer.status, json.loads(answer.read())
            except (http.client.HTTPException, OSError):
                if self.conn is not None:
                    self.conn.close()
                self.conn = None
                if attempt:
                    raise

    def close(self):
        if self.conn is not None:
            self.conn.close()

    def refuses(self, status, document):
        """Whether the answer is the parser's refusal rather than an evaluation."""
        return status == 400 and document.get("errorType") == "bad_data"


def comparable(status, document, labelsOfAbsent=True):
    """An answer in a form to compare. absent() takes its labels from the equality
    matchers in the order written, and the text form sorts matchers, as
    Prometheus's own printer does; where that order matters only the values of
    absent()'s answer are compared."""
    document = peers.canonical(document)
    if not labelsOfAbsent and isinstance(document.get("data"), dict):
        result = document["data"].get("result")
        if isinstance(result, list):
            result = [dict(entry, metric={}) if isinstance(entry, dict) else entry for entry in result]
            document = dict(document, data=dict(document["data"], result=result))
    return status, document


def unstable(prom, text, first, path="/api/v1/query", extra=None):
    """Whether the original text itself answers differently when asked again: an
    aggregation may add floating-point numbers in a different order each time."""
    for _ in range(3):
        again = prom.query(text, path, extra)
        if comparable(*again, "absent" not in text) != comparable(*first, "absent" not in text):
            return True
    return False


def stoppedEarly(status, document):
    return status in (422, 503) and document.get("errorType") in ("timeout", "execution") and (
        "timed out" in document.get("error", "") or "too many samples" in document.get("error", ""))


class Differential(unittest.TestCase):

    def test_parser_and_printer_agree_with_prometheus(self):
        count = int(os.environ.get("VANTREL_PROMQL_DIFF_COUNT", "10000"))
        seconds = float(os.environ.get("VANTREL_PROMQL_DIFF_SECONDS", "60"))
        seed = int(os.environ.get("VANTREL_PROMQL_DIFF_SEED", "14"))
        rng = random.Random(seed)
        gen = Generator(rng)
        prom = Prometheus(peers.prometheusFull().port)
        parser = Parser()
        self.addCleanup(parser.close)
        self.addCleanup(prom.close)
        counts = dict(tried=0, accepted=0, refused=0, evaluated=0, ranges=0, stopped=0,
                      unstable=0, disagreements=0)
        problems = []
        deadline = time.monotonic() + seconds
        batch = 50
        while counts["tried"] < count and time.monotonic() < deadline:
            texts = [gen.wellFormed() if rng.random() < 0.6 else gen.broken() for _ in range(batch)]
            ours = parser.parse(texts)
            printedAgain = parser.parse([p for ok, p in ours if ok])
            again = iter(printedAgain)
            for text, (ok, printed) in zip(texts, ours):
                counts["tried"] += 1
                status, doc = prom.query(text)
                theirs = not prom.refuses(status, doc)
                problem = None
                if ok != theirs:
                    problem = "accept/refuse: ours %s, Prometheus %s (%s)" % (
                        "accepts as " + repr(printed) if ok else "refuses: " + printed,
                        "accepts" if theirs else "refuses", doc.get("error", ""))
                elif ok:
                    counts["accepted"] += 1
                    ok2, printed2 = next(again)
                    status2, doc2 = prom.query(printed)
                    if not ok2 or printed2 != printed:
                        problem = "printing is not a fixed point: %r gives %r" % (printed, printed2)
                    elif prom.refuses(status2, doc2):
                        problem = "printed %r refused by Prometheus: %s" % (printed, doc2.get("error"))
                    elif stoppedEarly(status, doc) or stoppedEarly(status2, doc2):
                        counts["stopped"] += 1
                    elif comparable(status, doc, "absent" not in text) != comparable(
                            status2, doc2, "absent" not in text):
                        if unstable(prom, text, (status, doc)):
                            counts["unstable"] += 1
                        else:
                            problem = "printed %r evaluates differently:\n  original %s %s\n  printed  %s %s" % (
                                printed, status, json.dumps(doc)[:400], status2, json.dumps(doc2)[:400])
                    else:
                        counts["evaluated"] += 1
                        if "@" in printed and rng.random() < 0.5:
                            # start() and end() mean the range's ends in a range query.
                            rangeParams = {"start": T0 + 600, "end": T_END, "step": 600}
                            a = prom.query(text, "/api/v1/query_range", rangeParams)
                            b = prom.query(printed, "/api/v1/query_range", rangeParams)
                            counts["ranges"] += 1
                            if not (stoppedEarly(*a) or stoppedEarly(*b)) and comparable(
                                    *a, "absent" not in text) != comparable(*b, "absent" not in text):
                                if unstable(prom, text, a, "/api/v1/query_range", rangeParams):
                                    counts["unstable"] += 1
                                else:
                                    problem = "printed %r evaluates differently over a range" % printed
                else:
                    counts["refused"] += 1
                if problem:
                    counts["disagreements"] += 1
                    if len(problems) < 25:
                        problems.append("%r: %s" % (text, problem))
        print("\npromql differential (seed %d): %s" % (seed, ", ".join(
            "%s %d" % item for item in counts.items())), file=sys.stderr)
        self.assertGreater(counts["accepted"], 0)
        self.assertGreater(counts["refused"], 0)
        self.assertEqual(problems, [], "\n".join(problems))


if __name__ == "__main__":
    unittest.main()
