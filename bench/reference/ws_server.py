#!/usr/bin/python3
"""The event channel written the way a Python program does it, as the yardstick for bench_ws_bench.

A websockets server on an asyncio loop that runs in a daemon thread; broadcast() is called from
another thread, encodes the envelope with json.dumps and hands the send to the loop with
asyncio.run_coroutine_threadsafe; the loop sends to a snapshot of the clients concurrently with
asyncio.gather and drops the clients whose send failed.

Driven over stdin, one command a line; answers on stdout:
  clients N              "ok" once N clients are connected
  latency COUNT GAP_US   broadcasts COUNT events GAP_US microseconds apart, then "done"
  flood COUNT            broadcasts COUNT events back to back, then "done"
  quit
At start it prints "port P" (the IPv4 listening port).
Every event carries {"seq": i, "t": time.monotonic_ns(), "text": ...} so the clients can measure.
"""

import asyncio
import json
import sys
import threading
import time

import websockets

EVENT_TEXT = "这是一条用于测量的字幕文本"


class WSService:
    def __init__(self, port):
        self.ws_port = port
        self.ws_clients = set()
        self.ws_server = None
        self.ws_loop = None
        self.ws_thread = None
        self.ready = threading.Event()
        self.bound_port = None

    def start(self):
        self.ws_thread = threading.Thread(target=self._run, daemon=True)
        self.ws_thread.start()

    def _run(self):
        loop = asyncio.new_event_loop()
        asyncio.set_event_loop(loop)
        self.ws_loop = loop
        loop.run_until_complete(self._start_server())
        loop.run_forever()

    async def _start_server(self):
        self.ws_server = await websockets.serve(self._handler, "localhost", self.ws_port)
        for sock in self.ws_server.sockets:
            if sock.family.name == "AF_INET":
                self.bound_port = sock.getsockname()[1]
        self.ready.set()

    async def _handler(self, websocket, path=None):
        self.ws_clients.add(websocket)
        try:
            await websocket.wait_closed()
        finally:
            self.ws_clients.discard(websocket)

    def broadcast(self, event_type, data):
        if not self.ws_clients:
            return
        message = json.dumps({"type": event_type, "data": data})
        if self.ws_loop is not None and not self.ws_loop.is_closed():
            asyncio.run_coroutine_threadsafe(self._send_all(message), self.ws_loop)

    async def _send_all(self, message):
        if not self.ws_clients:
            return
        clients = list(self.ws_clients)
        results = await asyncio.gather(
            *(client.send(message) for client in clients), return_exceptions=True
        )
        for client, result in zip(clients, results):
            if isinstance(result, Exception):
                self.ws_clients.discard(client)


def event(seq):
    return {"seq": seq, "t": time.monotonic_ns(), "text": EVENT_TEXT}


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
        elif command == "latency":
            count, gap = int(words[1]), int(words[2]) * 1000
            start = time.monotonic_ns()
            for seq in range(count):
                pause = start + seq * gap - time.monotonic_ns()
                if pause > 0:
                    time.sleep(pause / 1e9)
                service.broadcast("bench", event(seq))
            print("done", flush=True)
        elif command == "flood":
            for seq in range(int(words[1])):
                service.broadcast("bench", event(seq))
            print("done", flush=True)
        elif command == "quit":
            break


if __name__ == "__main__":
    main()
