"""A halvora-quic host in Python through ctypes: two endpoints in one runtime,
one connection, a stream and a datagram, every outcome taken from the event
queue. Usage: python3 host.py [path/to/libhalvora_quic.so]"""
import ctypes as C
import sys
import time

lib = C.CDLL(sys.argv[1] if len(sys.argv) > 1 else "libhalvora_quic.so.0")
u8p, u64p, i32, u64 = C.POINTER(C.c_uint8), C.POINTER(C.c_uint64), C.c_int32, C.c_uint64


class Event(C.Structure):  # the fixed 80-byte record
    _fields_ = [("kind", C.c_uint32), ("flags", C.c_uint32), ("endpoint", u64), ("connection", u64),
                ("stream", u64), ("code", u64), ("data_len", C.c_uint32), ("reserved", C.c_uint32),
                ("peer_id", C.c_uint8 * 32)]


assert C.sizeof(Event) == 80
for name, res, args in [
        ("version", C.c_char_p, []), ("result_name", C.c_char_p, [i32]),
        ("runtime_open", i32, [C.POINTER(C.c_void_p)]), ("runtime_close", None, [C.c_void_p]),
        ("next_event", i32, [C.c_void_p, i32, C.POINTER(Event), u8p, i32, C.POINTER(C.c_uint32)]),
        ("generate_seed", i32, [u8p]), ("peer_id_from_seed", i32, [u8p, u8p, u8p]),
        ("endpoint_open", i32, [C.c_void_p, C.c_char_p, u8p, C.c_bool, C.c_uint32, u8p, i32, u64p,
                                C.POINTER(C.c_uint16), C.c_char_p]),
        ("endpoint_close", None, [C.c_void_p, u64]),
        ("connection_open", i32, [C.c_void_p, u64, C.c_char_p, C.c_char_p, u8p, u64p]),
        ("connection_close", None, [C.c_void_p, u64, u64, C.c_char_p]),
        ("connection_send_datagram", i32, [C.c_void_p, u64, u8p, i32]),
        ("stream_open", i32, [C.c_void_p, u64, i32, u64p]),
        ("stream_send", i32, [C.c_void_p, u64, u8p, i32, i32])]:
    f = getattr(lib, "halvora_quic_" + name)
    f.restype, f.argtypes = res, args


def check(result):
    if result < 0:
        raise RuntimeError(lib.halvora_quic_result_name(result).decode())


def identity():
    seed, peer_id = (C.c_uint8 * 32)(), (C.c_uint8 * 32)()
    check(lib.halvora_quic_generate_seed(seed))
    check(lib.halvora_quic_peer_id_from_seed(seed, peer_id, None))
    return seed, peer_id


rt = C.c_void_p()
check(lib.halvora_quic_runtime_open(C.byref(rt)))
(server_seed, server_id), (client_seed, client_id) = identity(), identity()
server, client, port = u64(), u64(), C.c_uint16()
check(lib.halvora_quic_endpoint_open(rt, b"127.0.0.1:0", server_seed, True, 0, client_id, 1,
                                     C.byref(server), C.byref(port), None))
check(lib.halvora_quic_endpoint_open(rt, b"127.0.0.1:0", client_seed, False, 0, None, 0, C.byref(client), None, None))
conn = u64()
check(lib.halvora_quic_connection_open(rt, client, b"127.0.0.1:%d" % port.value, None, server_id, C.byref(conn)))

cap, ev, length = 16, Event(), C.c_uint32()  # a small buffer, to show the grow-and-retry rule
buf = (C.c_uint8 * cap)()
got, deadline = {"stream": b"", "datagram": None, "closed": 0}, time.monotonic() + 20
while got["closed"] < 2 and time.monotonic() < deadline:
    r = lib.halvora_quic_next_event(rt, 100, C.byref(ev), buf, cap, C.byref(length))
    if r == 2:  # BUFFER_TOO_SMALL: the event stays queued; grow and call again
        cap = length.value
        buf = (C.c_uint8 * cap)()
        continue
    check(r)
    if r == 0:
        continue
    payload = bytes(buf[:length.value])
    print("event", ev.kind, "connection", ev.connection, "stream", ev.stream, "bytes", len(payload))
    if ev.kind == 2:  # CONNECTION_CONNECTED: open a stream, send, finish; send a datagram
        stream, data = u64(), b"hello over a stream, longer than the first buffer"
        check(lib.halvora_quic_stream_open(rt, conn, 1, C.byref(stream)))
        check(lib.halvora_quic_stream_send(rt, stream, (C.c_uint8 * len(data)).from_buffer_copy(data), len(data), 1))
        check(lib.halvora_quic_connection_send_datagram(rt, conn, (C.c_uint8 * 4)(*b"ping"), 4))
    elif ev.kind == 6 and not ev.flags & 1:  # STREAM_DATA with bytes
        got["stream"] += payload
    elif ev.kind == 4:  # DATAGRAM
        got["datagram"] = payload
    if got["stream"].endswith(b"buffer") and got["datagram"] and ev.kind in (4, 6):
        lib.halvora_quic_connection_close(rt, conn, 0, b"done")
        conn = u64()  # closed once; a second close of handle 0 does nothing
    if ev.kind == 3:  # CONNECTION_CLOSED, once on each side
        got["closed"] += 1
lib.halvora_quic_endpoint_close(rt, server)
lib.halvora_quic_endpoint_close(rt, client)
lib.halvora_quic_runtime_close(rt)
print("library", lib.halvora_quic_version().decode(), "received", got)
sys.exit(0 if got["closed"] == 2 and got["datagram"] == b"ping" and got["stream"].endswith(b"buffer") else 1)
