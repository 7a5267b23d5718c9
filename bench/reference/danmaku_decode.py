"""The live-comment loop written the way a Python program would, for bench/danmaku_bench.cpp.

Usage: danmaku_decode.py PB_DIR FRAMES_FILE MIN_SECONDS
PB_DIR holds douyin_pb2.py (protoc --python_out); FRAMES_FILE holds push frames, each behind a
4-byte big-endian length. Decodes every frame (PushFrame, gunzip, Response, ChatMessage), builds
the comment records and acknowledgements, runs the comment sink's anonymous rewrite and builds
the danmaku_message envelope as JSON text, over and over for at least MIN_SECONDS. Prints the
comments per second.
"""
import gzip
import hashlib
import json
import struct
import sys
import time

sys.path.insert(0, sys.argv[1])
import douyin_pb2  # noqa: E402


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


sent_bytes = 0


def broadcast(event_type, data):
    global sent_bytes
    sent_bytes += len(json.dumps({"type": event_type, "data": data}))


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


def main():
    frames = read_frames(sys.argv[2])
    min_seconds = float(sys.argv[3])
    comments = 0
    start = time.perf_counter()
    elapsed = 0.0
    while elapsed < min_seconds:
        for raw in frames:
            records, _ack = parse_frame(raw, 1741338309999)
            for record in records:
                on_danmaku_message(record)
                comments += 1
        elapsed = time.perf_counter() - start
    print(f"{comments / elapsed:.1f}")


if __name__ == "__main__":
    main()
