"""Listens on UDP port 9 and prints each datagram as "SOURCE DESTINATION HEX", the destination
being the address the datagram was sent to. Touches READY_FILE once it listens; stops after
COUNT datagrams or when no datagram came for WAIT seconds.
Usage: receive.py READY_FILE COUNT WAIT"""
import socket
import struct
import sys

IP_PKTINFO = getattr(socket, "IP_PKTINFO", 8)  # the Linux value, missing from some builds

ready_file, count, wait = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
sock.setsockopt(socket.IPPROTO_IP, IP_PKTINFO, 1)
sock.bind(("0.0.0.0", 9))
sock.settimeout(wait)
open(ready_file, "w").close()
for _ in range(count):
    try:
        data, ancillary, _flags, source = sock.recvmsg(2048, socket.CMSG_SPACE(12))
    except socket.timeout:
        break
    destination = "?"
    for level, kind, value in ancillary:
        if level == socket.IPPROTO_IP and kind == IP_PKTINFO:
            _ifindex, _local, header_destination = struct.unpack("i4s4s", value[:12])
            destination = socket.inet_ntoa(header_destination)
    print(source[0], destination, data.hex(), flush=True)
