#!/usr/bin/python3
"""A streamed answer handled the way a Python program does it, as the yardstick for
bench_ai_stream.

One workflow run: POST {url}/workflows/run with http.client, read the event stream line by line
with readline(), json.loads each "data: " line, and send every text_chunk fragment as an
answer_stream_update through the event channel of ws_server.py (websockets on an asyncio loop in
a daemon thread).

Driven over stdin, one command a line; answers on stdout:
  clients N          "ok" once N clients are connected
  run URL TOKEN      one run of the answer workflow, then "done" (or "failed STATUS")
  quit
At start it prints "port P" (the IPv4 listening port of the event channel).
"""

import http.client
import json
import os
import sys
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ws_server import WSService  # noqa: E402


def answer_event(text, is_chunk=False, is_final=False):
    return {
        "text": text,
        "is_start": False,
        "is_chunk": is_chunk,
        "is_final": is_final,
        "is_error": False,
    }


def run(service, url, token):
    parts = urllib.parse.urlsplit(url)
    connection = http.client.HTTPConnection(parts.hostname, parts.port, timeout=60)
    body = json.dumps(
        {"inputs": {"input": "测量问题"}, "response_mode": "streaming", "user": "bench"}
    )
    connection.request(
        "POST",
        parts.path + "/workflows/run",
        body=body.encode("utf-8"),
        headers={"Authorization": "Bearer " + token, "Content-Type": "application/json"},
    )
    response = connection.getresponse()
    if response.status != 200:
        return "failed %d" % response.status
    full_text = ""
    while True:
        raw = response.readline()
        if not raw:
            break
        line = raw.decode("utf-8").rstrip("\r\n")
        if not line.startswith("data: "):
            continue
        try:
            event = json.loads(line[6:])
        except ValueError:
            continue
        kind = event.get("event", "")
        if kind == "text_chunk":
            text = event.get("data", {}).get("text", "")
            if text:
                full_text += text
                service.broadcast("answer_stream_update", answer_event(text, is_chunk=True))
        elif kind == "workflow_finished":
            output = event.get("data", {}).get("outputs", {}).get("text") or full_text
            service.broadcast("answer_stream_update", answer_event(output, is_final=True))
            break
    connection.close()
    return "done"


def main():
    service = WSService(0)
    service.start()
    if not service.ready.wait(10):
        sys.exit("server did not start")
    print(f"port {service.bound_port}", flush=True)
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        command = words[0]
        if command == "clients":
            wanted = int(words[1])
            deadline = time.monotonic() + 10
            while len(service.ws_clients) < wanted and time.monotonic() < deadline:
                time.sleep(0.001)
            print("ok" if len(service.ws_clients) >= wanted else "timeout", flush=True)
        elif command == "run":
            print(run(service, words[1], words[2]), flush=True)
        elif command == "quit":
            break


if __name__ == "__main__":
    main()
