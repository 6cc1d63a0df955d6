#!/usr/bin/env python3
"""Writes the starting seeds of every fuzz target into fuzz/corpus/<target>/.

The seeds are small well-formed inputs of the kinds the unit tests build (tests/support's
packet builders, the DNS and traffic-rule fixtures). Found inputs and regression seeds sit
next to them; this script only adds or refreshes the files named seed-*.
"""
import hashlib
import hmac
import json
import os
import struct
import zlib

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")


def write(target, name, data):
    folder = os.path.join(ROOT, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "seed-" + name), "wb") as f:
        f.write(data)


def checksum(data):
    total = 0
    if len(data) % 2:
        data += b"\0"
    for i in range(0, len(data), 2):
        total += (data[i] << 8) | data[i + 1]
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return (~total) & 0xFFFF


def ipv4(proto, body, src=b"\x0a\xca\x00\x02", dst=b"\xc0\x00\x02\x0a", flags_fragment=0):
    header = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(body), 0x1234, flags_fragment, 64, proto, 0, src, dst)
    header = header[:10] + struct.pack("!H", checksum(header)) + header[12:]
    return header + body


def ipv6(next_header, body, src=b"\x20\x01\x0d\xb8" + b"\0" * 11 + b"\x02", dst=b"\x20\x01\x0d\xb8" + b"\0" * 11 + b"\x01"):
    return struct.pack("!IHBB16s16s", 0x60000000, len(body), next_header, 64, src, dst) + body


def tcp(sport, dport, payload=b"", flags=0x18):
    return struct.pack("!HHIIBBHHH", sport, dport, 1, 2, 5 << 4, flags, 65535, 0, 0) + payload


def udp(sport, dport, payload=b""):
    return struct.pack("!HHHH", sport, dport, 8 + len(payload), 0) + payload


def dns_name(name):
    out = b""
    for label in name.split("."):
        out += bytes([len(label)]) + label.encode()
    return out + b"\0"


def dns_message(flags, questions, answers):
    out = struct.pack("!HHHHHH", 0xABCD, flags, len(questions), len(answers), 0, 0)
    for name, qtype in questions:
        out += dns_name(name) + struct.pack("!HH", qtype, 1)
    for owner, rtype, rdata in answers:
        out += owner + struct.pack("!HHIH", rtype, 1, 300, len(rdata)) + rdata
    return out


def tls_client_hello(host):
    name = host.encode()
    sni = struct.pack("!HBH", len(name) + 3, 0, len(name)) + name
    extensions = struct.pack("!HH", 0, len(sni)) + sni
    body = b"\x03\x03" + b"\x11" * 32 + b"\x00" + b"\x00\x02\x13\x01" + b"\x01\x00"
    body += struct.pack("!H", len(extensions)) + extensions
    handshake = b"\x01" + struct.pack("!I", len(body))[1:] + body
    return b"\x16\x03\x01" + struct.pack("!H", len(handshake)) + handshake


def quic_chlo(host):
    name = host.encode()
    # Public flags, connection id, packet number 1, stream frame, then the CHLO tag table.
    head = b"\x0d" + b"\x01" * 8 + b"Q043" + b"\x01" + b"\x00" * 12 + b"\xa0\x01\x00\x00"
    tags = b"CHLO" + struct.pack("<HH", 1, 0) + b"SNI\x00" + struct.pack("<I", len(name))
    return head + tags + name


def tunnel_header(flags, flow_id=7, flow_sn=1, conn_sn=1):
    header = struct.pack("!HHHHHHIH", 0, flow_id, flow_sn, conn_sn, 0, 0, flags, 0)
    total = 0
    for i in range(0, len(header), 2):
        total = (total + struct.unpack("!H", header[i:i + 2])[0]) & 0xFFFF
    return header + struct.pack("!H", total)


def framed(*packets):
    return b"".join(struct.pack("!H", len(p)) + p for p in packets)


def stun(msg_type, attributes, password=None):
    tid = b"\x21" * 12
    body = b""
    for t, v in attributes:
        body += struct.pack("!HH", t, len(v)) + v + b"\0" * ((4 - len(v) % 4) % 4)
    if password is not None:
        head = struct.pack("!HHI", msg_type, len(body) + 24, 0x2112A442) + tid
        mac = hmac.new(password.encode(), head + body, hashlib.sha1).digest()
        body += struct.pack("!HH", 0x0008, 20) + mac
    head = struct.pack("!HHI", msg_type, len(body) + 8, 0x2112A442) + tid
    crc = (zlib.crc32(head + body) ^ 0x5354554E) & 0xFFFFFFFF
    body += struct.pack("!HHI", 0x8028, 4, crc)
    return struct.pack("!HHI", msg_type, len(body), 0x2112A442) + tid + body


def main():
    ptr = b"\xc0\x0c"
    write("dns", "query", dns_message(0x0100, [("www.example.com", 1)], []))
    write("dns", "a-and-aaaa", dns_message(0x8180, [("example.com", 1)], [
        (ptr, 1, bytes([192, 0, 2, 1])), (ptr, 28, bytes(15) + b"\x01")]))
    write("dns", "cname-chain", dns_message(0x8180, [("a.example.com", 1)], [
        (ptr, 5, dns_name("b.example.net")), (dns_name("b.example.net"), 1, bytes([192, 0, 2, 7]))]))
    write("dns", "pointer-into-name", dns_message(0x8180, [("www.example.com", 1)], [
        (b"\x03www" + ptr, 1, bytes([192, 0, 2, 9]))]))

    inner = ipv4(17, udp(51000, 53, dns_message(0x0100, [("example.com", 1)], [])))
    aggregated = struct.pack("!H", len(inner)) + inner + struct.pack("!H", len(inner)) + inner
    write("tunnel_packet", "plain", framed(tunnel_header(0) + inner))
    write("tunnel_packet", "aggregated", framed(tunnel_header(0x04) + aggregated))
    write("tunnel_packet", "fragments", framed(tunnel_header(0x1000) + b"\x00" + inner[:20],
                                               tunnel_header(0x3000) + b"\x01" + inner[20:]))
    write("tunnel_packet", "feedback", framed(tunnel_header(0x40, flow_sn=4) + bytes(range(26))))
    write("tunnel_packet", "compressed", framed(tunnel_header(0x8000) + inner, tunnel_header(0x01) + inner[20:]))
    # A sequence-list trailer: one flow entry, then its length field.
    trailer = struct.pack("!HH", 7, 3) + struct.pack("!H", 6)
    write("tunnel_packet", "sequence-list", framed(tunnel_header(0x20) + inner + trailer))

    write("ip_packet", "tls-sni", b"\x10" + ipv4(6, tcp(50000, 443, tls_client_hello("www.example.com"))))
    write("ip_packet", "quic-chlo", b"\x10" + ipv4(17, udp(50001, 443, quic_chlo("video.example.com"))))
    write("ip_packet", "http-get", b"\x30" + ipv4(6, tcp(50002, 80, b"GET /index.html HTTP/1.1\r\nHost: example.com\r\n"
                                                               b"Referer: http://example.org/\r\n\r\n")))
    write("ip_packet", "dns-query", b"\x40" + ipv4(17, udp(51000, 53, dns_message(0x0100, [("example.com", 1)], []))))
    write("ip_packet", "tcp-syn-v6", b"\x00" + ipv6(6, tcp(50003, 443, flags=0x02)))
    write("ip_packet", "v6-extensions", b"\x10" + ipv6(0, b"\x3c\x00" + bytes(6) + b"\x06\x00" + bytes(6) +
                                                       tcp(50004, 443, tls_client_hello("a.example"))))
    write("ip_packet", "fragment", b"\x80" + ipv4(17, udp(1, 2, bytes(30)), flags_fragment=0x2000))
    write("ip_packet", "icmp-echo", b"\x80" + ipv4(1, struct.pack("!BBHHH", 8, 0, 0, 0x1234, 1)))

    write("stun", "binding-request", stun(0x0001, [(0x0006, b"abcd:efgh"), (0x0024, struct.pack("!I", 0x6E0001FF)),
                                                   (0x802A, bytes(8)), (0x0025, b"")], password="password"))
    xor_port = 4000 ^ 0x2112
    xor_addr = bytes(a ^ b for a, b in zip(bytes([192, 0, 2, 1]), b"\x21\x12\xa4\x42"))
    write("stun", "binding-response", stun(0x0101, [(0x0020, b"\x00\x01" + struct.pack("!H", xor_port) + xor_addr)]))

    rules = [
        [{"conditions": [{"type": "domains", "value": ["example.com"]}], "actions": [{"type": "firewall"}]}],
        [{"conditions": [{"type": "ports", "value": [{"proto": "tcp", "port": 443}]}],
          "actions": [{"type": "priority"}], "description": "web"}],
        [{"id": "a", "conditions_logic": "AND", "conditions": [{"type": "dscp", "value": [46]},
          {"type": "ips", "value": ["192.0.2.0/24"]}], "actions": [{"type": "pep"}, {"type": "redundant"}]}],
        [{"id": "x", "change": "remove"}, {"id": "y", "change": "update",
          "conditions": [{"type": "ports", "value": [{"proto": "udp", "port": 9000, "portRangeEnd": 9010}]}],
          "actions": [{"type": "fixed_delay"}]}],
    ]
    for i, rule in enumerate(rules):
        write("traffic_rules", "rules-%d" % i, json.dumps(rule).encode())

    write("settings_document", "plain", json.dumps({
        "settings_version": 6, "privacy_settings": {"ipleak": True},
        "server_settings": {"connect_to_best_method": "last"},
        "connection_settings": {"startup_connect": True}, "traffic_rules": rules[0]}).encode())
    write("settings_document", "old-version", b'{"settings_version":2,"kestoran_settings":{"routing_mode":"single"}}')
    write("settings_document", "envelope", b'{"value":"AAAA","scheme":1}')

    # The migration's inputs: old layouts and values of the kinds its tests start from.
    migration = [
        {"settings_version": 2, "privacy_settings": {"ipleak": True}},
        {"settings_version": 4, "kestoran_settings": {"routing_mode": "single"}},
        {"settings_version": 6, "server_settings": {"connect_to_best_method": "none"},
         "connection_settings": {"startup_connect": True, "transport_mode": "websocket", "algorithm": "VMM",
                                 "header_compress": None, "overflow_threshold": "x",
                                 "num_target_connections": {"upload": 2, "download": 3}}},
        {"vendor_local_settings": {"theme": "dark"}, "directory_domain": "old.example",
         "event_log_settings": {"event_log_retention_days": 3}, "device_role_natural": "router",
         "device_role_override": "client", "traffic_rules": [{"id": "mine"}], "data_cache": {"environment": {"a": 1}}},
        {"login_settings": {"login_oauth_token": "abc", "login_username": "u"}, "oauth_session_token": "t",
         "dev_settings": {"devserver": True, "limitsingleconn": False}, "network_sharing_settings": [1]},
        {"settings_version": "6", "connection_settings": [], "privacy_settings": 7, "dev_settings": None},
    ]
    for i, document in enumerate(migration):
        write("settings_migration", "document-%d" % i, json.dumps(document).encode())

    # Reordering scripts: packets of one flow out of order, a gap given up, a flow expired,
    # the writer refusing, acknowledgements (see the target for the layout).
    write("reordering_buffer", "out-of-order", bytes([0, 1, 0, 2, 0, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 2, 0, 60, 8, 1, 40]))
    write("reordering_buffer", "gap-ignored", bytes([0, 1, 0, 3, 0, 0, 0, 0, 3, 1, 0, 2, 0, 0, 2, 0, 10, 8, 1, 0]))
    write("reordering_buffer", "refused-then-ready", bytes([7, 2, 2, 1, 1, 0, 2, 0, 1, 4, 0, 0, 0, 5, 2, 2, 0, 20, 4, 2, 0]))
    write("reordering_buffer", "fixed-delay", bytes([6, 0, 0x80, 40, 0, 3, 0, 1, 2, 5, 20, 0, 0, 3, 0, 2, 2, 5, 20, 0, 2, 0, 100]))

    # In-band messages: code, length, payload.
    inband = [
        bytes([10, 1, 2, 11, 1, 2]),
        bytes([12, 2, 1, 3, 13, 2, 1, 3]),
        bytes([14, 5, 1, 1, 0x1f, 0x90, 1, 15, 4, 1, 1, 0x1f, 0x90]),
        bytes([17, 4, 0, 0, 3, 0xe8, 16, 8, 0, 1, 0, 2, 0, 3, 0, 4]),
        bytes([5, 1, 3]),
    ]
    for i, messages in enumerate(inband):
        write("inband_message", "messages-%d" % i, messages)

    def frame(opcode, payload, fin=True):
        head = bytes([(0x80 if fin else 0) | opcode])
        if len(payload) < 126:
            head += bytes([len(payload)])
        elif len(payload) < 65536:
            head += bytes([126]) + struct.pack("!H", len(payload))
        else:
            head += bytes([127]) + struct.pack("!Q", len(payload))
        return head + payload

    event = json.dumps({"event": "status", "data": {"state": "connected"}}).encode()
    write("client_websocket", "text", frame(1, event))
    write("client_websocket", "fragments", frame(1, b"{\"ev", fin=False) + frame(9, b"p") + frame(0, b"ent\":1}"))
    write("client_websocket", "binary-16bit-length", frame(2, bytes(300)))
    write("client_websocket", "ping-and-close", frame(9, b"hi") + frame(8, struct.pack("!H", 1000) + b"bye"))
    write("client_websocket", "64bit-length", b"\x81\x7f" + struct.pack("!Q", 4) + b"abcd")

    commands = [
        ["get_status"],
        ["set_network_enabled", {"network": "wlan0", "enable": True}],
        ["set_priority", {"ifname": "eth0", "priority": 3, "upload": 12.5, "download": 1e2}],
        ["set_language", {"language": "fr", "merge": {"a": [1, 2]}, "uuid": "x"}],
        ["connect", {"title": "home", "tunfd": 4294967295, "type": -1}],
    ]
    for i, command in enumerate(commands):
        write("api_command", "command-%d" % i, json.dumps(command).encode())

    def dtls_record(content_type, epoch, body):
        return struct.pack("!BBBH", content_type, 0xFE, 0xFD, epoch) + bytes(6) + struct.pack("!H", len(body)) + body

    hello = b"\xfe\xfd" + bytes(range(32)) + b"\x00" + b"\x00" + b"\x00\x02\xc0\x2b" + b"\x01\x00"
    handshake = b"\x01" + struct.pack("!I", len(hello))[1:] + b"\x00\x00" + bytes(3) + struct.pack("!I", len(hello))[1:]
    write("dtls_demux", "client-hello", dtls_record(22, 0, handshake + hello))
    write("dtls_demux", "application-data", dtls_record(23, 1, bytes(40)) + dtls_record(23, 1, bytes(8)))
    write("dtls_demux", "alert", dtls_record(21, 1, b"\x02\x28"))


if __name__ == "__main__":
    main()
