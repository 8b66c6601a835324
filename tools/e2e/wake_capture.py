#!/usr/bin/env python3
"""Prints "magic <destination>:<port>" for each wake-on-LAN datagram seen on
an interface (argv[1]): UDP over IPv4, a 102-byte payload of six 0xFF bytes
and sixteen copies of one MAC. Prints "ready" once it listens."""
import socket
import struct
import sys

ETH_P_ALL = 0x0003
sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
sock.bind((sys.argv[1], 0))
print("ready", flush=True)
while True:
    frame, (_, _, kind, _, _) = sock.recvfrom(65535)
    if kind == socket.PACKET_OUTGOING or len(frame) < 14 + 20 + 8:
        continue
    if struct.unpack("!H", frame[12:14])[0] != 0x0800:
        continue
    ip = frame[14:]
    header = (ip[0] & 0x0F) * 4
    if ip[9] != 17 or len(ip) < header + 8:
        continue
    port = struct.unpack("!H", ip[header + 2:header + 4])[0]
    payload = ip[header + 8:]
    if len(payload) != 102 or payload[:6] != b"\xff" * 6:
        continue
    mac = payload[6:12]
    if payload[6:] != mac * 16:
        continue
    print(f"magic {socket.inet_ntoa(ip[16:20])}:{port} {mac.hex(':')}", flush=True)
