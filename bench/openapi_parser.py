"""Parses the real OpenAPI documents with ApiBasedToolSchemaParser and, in the same run,
with fastmcp's own route parser, and prints both times side by side with their ratio.

Every timed call gets a fresh deep copy of the document, made outside the timed region
(both parsers write into the document they are given). Times are the best and the median
of several rounds, since machines here are noisy; the ratio is what to read.

    python bench/openapi_parser.py [--rounds N] [files...]
"""

import argparse
import copy
import gc
import json
import os
import statistics
import time
import warnings

warnings.filterwarnings("ignore")

from fastmcp.utilities.openapi import parse_openapi_to_http_routes  # noqa: E402

from velmorix.core.tools.http_tool.parser import ApiBasedToolSchemaParser  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
DOCUMENTS = os.path.normpath(os.path.join(HERE, "..", "..", "shared", "fixtures", "openapi"))
DEFAULT_FILES = [os.path.join(DOCUMENTS, n) for n in ("box.json", "twilio_api_v2010.json")]


def timed(parse, document):
    fresh = copy.deepcopy(document)
    gc.collect()
    start = time.perf_counter()
    result = parse(fresh)
    elapsed = time.perf_counter() - start
    return elapsed, len(result)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=15)
    ap.add_argument("files", nargs="*", default=DEFAULT_FILES)
    args = ap.parse_args()

    parsers = [
        ("velmorix", ApiBasedToolSchemaParser.parse_openapi_to_tool_bundle),
        ("fastmcp", parse_openapi_to_http_routes),
    ]
    print(f"{'document':<24}{'parser':<10}{'items':>7}{'best ms':>10}{'median ms':>11}")
    worst = None
    for path in args.files:
        with open(path, encoding="utf-8") as f:
            document = json.load(f)
        times = {name: [] for name, _ in parsers}
        counts = {}
        for _ in range(args.rounds):
            # alternate, so that drifts of the machine hit both alike
            for name, parse in parsers:
                elapsed, counts[name] = timed(parse, document)
                times[name].append(elapsed)
        name = os.path.basename(path)
        for parser, _ in parsers:
            t = times[parser]
            print(f"{name:<24}{parser:<10}{counts[parser]:>7}{min(t) * 1e3:>10.2f}"
                  f"{statistics.median(t) * 1e3:>11.2f}")
        best = min(times["fastmcp"]) / min(times["velmorix"])
        median = statistics.median(times["fastmcp"]) / statistics.median(times["velmorix"])
        print(f"{name:<24}{'ratio':<10}{'':>7}{best:>9.1f}x{median:>10.1f}x")
        worst = best if worst is None else min(worst, best)
    print(f"slowest ratio (best times): {worst:.1f}x faster than fastmcp's parser")


if __name__ == "__main__":
    main()
