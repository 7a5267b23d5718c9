#!/usr/bin/python3
"""The live-comment loop written the way a Python program would, for bench/danmaku_bench.cpp.

Decodes every frame (PushFrame, gunzip, Response, ChatMessage), builds the comment records and
acknowledgements, runs the comment sink's anonymous rewrite and broadcasts each danmaku_message
through the event channel of ws_server.py (json.dumps of the envelope, handed to its asyncio
loop, sent to the connected page), over and over for at least MIN_SECONDS.

Driven over stdin, one command a line; answers on stdout:
  clients N                          "ok" once N clients are connected
  run PB_DIR FRAMES_FILE MIN_SECONDS one timed run, then "done START_NS COMMENTS" (START_NS on
                                     time.monotonic_ns(), the benchmark's clock)
  quit
PB_DIR holds douyin_pb2.py (protoc --python_out); FRAMES_FILE holds push frames, each behind a
4-byte big-endian length. At start it prints "port P" (the event channel's IPv4 port).
"""
import gzip
import hashlib
import importlib
import os
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ws_server import WSService  # noqa: E402

douyin_pb2 = None
service = None


def read_frames(path):
    frames = []
    with open(path, "rb") as f:
        data = f.read()
    at = 0
    while at < len(data):
        (n,) = struct.unpack(">I", data[at:at + 4])
        frames.append(data[at + 4:at + 4 + n])
        at += 4 + n
    return frames


def parse_frame(raw, now_ms):
    frame = douyin_pb2.PushFrame()
    frame.ParseFromString(raw)
    if not frame.payload:
        return [], None
    try:
        body = gzip.decompress(frame.payload)
    except Exception:
        return [], None
    response = douyin_pb2.Response()
    response.ParseFromString(body)
    ack = None
    if response.needAck:
        reply = douyin_pb2.PushFrame()
        reply.logId = frame.logId
        reply.payloadType = "ack"
        reply.payload = response.internalExt.encode("utf-8")
        ack = reply.SerializeToString()
    records = []
    for message in response.messagesList:
        if message.method != "WebcastChatMessage":
            continue
        chat = douyin_pb2.ChatMessage()
        chat.ParseFromString(message.payload)
        if not chat.content:
            continue
        has_user = chat.HasField("user")
        user = chat.user
        created = chat.common.createTime if chat.HasField("common") else 0
        records.append({
            "id": str(message.msgId),
            "user_id": str(user.id) if has_user else "",
            "user_short_id": str(user.shortId) if has_user else "",
            "username": user.nickName if has_user else "匿名",
            "secUid": user.secUid if has_user else "",
            "avatarThumb": list(user.avatarThumb.urlList) if has_user else [],
            "content": chat.content,
            "timestamp": created if created else now_ms,
            "platform": "douyin",
        })
    return records, ack


def broadcast(event_type, data):
    service.broadcast(event_type, data)


def on_danmaku_message(record):
    username = record.get("username", "匿名")
    content = record.get("content", "")
    user_id = record.get("user_id", "")
    if str(user_id) == "111111":
        user_id = "anonymous_" + hashlib.md5(username.encode("utf-8")).hexdigest()[:8]
        record["user_id"] = user_id
    broadcast("danmaku_message", {
        "id": record.get("id", ""),
        "user_id": user_id,
        "user_short_id": record.get("user_short_id", ""),
        "secUid": record.get("secUid", ""),
        "username": username,
        "content": content,
        "avatarThumb": record.get("avatarThumb", []),
        "timestamp": record.get("timestamp", 0),
        "platform": record.get("platform", "douyin"),
    })


def run(pb_dir, frames_file, min_seconds):
    global douyin_pb2
    if douyin_pb2 is None:
        sys.path.insert(0, pb_dir)
        douyin_pb2 = importlib.import_module("douyin_pb2")
    frames = read_frames(frames_file)
    comments = 0
    start_ns = time.monotonic_ns()
    start = time.perf_counter()
    elapsed = 0.0
    while elapsed < min_seconds:
        for raw in frames:
            records, _ack = parse_frame(raw, 1741338309999)
            for record in records:
                on_danmaku_message(record)
                comments += 1
        elapsed = time.perf_counter() - start
    return f"done {start_ns} {comments}"


def main():
    global service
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
            print(run(words[1], words[2], float(words[3])), flush=True)
        elif command == "quit":
            break


if __name__ == "__main__":
    main()
