#!/usr/bin/env python3
"""make_seeds.py -- writes the seed corpora of the fuzz targets (fuzz/corpus/<target>/) from the protocol's worked examples."""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


class Provider:
    """Builds an input that FuzzedDataProvider reads back as the given values:
    byte strings from the front, integers from the back."""

    def __init__(self):
        self.front = bytearray()
        self.back = bytearray()  # in the order the provider consumes them

    def integral(self, lo, hi, value, bits):
        rng = hi - lo
        n, offset = 0, 0
        while offset < bits and (rng >> offset) > 0:
            n += 1
            offset += 8
        self.back += (value - lo).to_bytes(n, "big") if n else b""
        return self

    def u8(self, v):
        return self.integral(0, 255, v, 8)

    def boolean(self, v):
        return self.u8(1 if v else 0)

    def bytes(self, b):
        self.front += b
        return self

    def string(self, s):
        """A ConsumeRandomLengthString value: backslashes doubled, then a backslash and one more byte end it."""
        self.front += s.replace(b"\\", b"\\\\") + b"\\."
        return self

    def data(self):
        return bytes(self.front) + bytes(reversed(self.back))


def rscnum(v):
    if v <= 0x7F:
        return bytes([v])
    if v <= 0x3FFF:
        return bytes([0x80 | (v >> 8), v & 0xFF])
    if v <= 0x1FFFFF:
        return bytes([0xC0 | (v >> 16), (v >> 8) & 0xFF, v & 0xFF])
    return bytes([0xE0 | (v >> 24), (v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF])


CHALLENGE = bytes(range(0x10, 0x10 + 33))


def frame(code, payload=b""):
    return b"\x68" + rscnum(1 + len(payload)) + bytes([code]) + payload


def identification(version):
    return b"\x96\x96VTQ-" + bytes([0x30 + version // 10, 0x30 + version % 10])


def write(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def frame_scanner():
    t = "frame_scanner"
    write(t, "garbage-then-ack", b"\x00\x00\x68\x01\x01")
    write(t, "data-incomplete", b"\x68\x05\x10")
    write(t, "bad-lead-byte", b"\x01\x68\xf0\x00\x00\x68\x01\x01")
    write(t, "start-byte-at-end", b"\x00\x00\x00\x68")
    write(t, "challenge", frame(0x83, CHALLENGE))
    write(t, "challenge-obsolete", frame(0x03, CHALLENGE))
    write(t, "unknown-code", b"\x68\x01\x05")
    write(t, "nack-oldest", frame(0x02, b"\x00\x01Oldest connection closed"))
    write(t, "date-time", b"\x68\x0a\x04" + bytes(9))
    write(t, "long-field-forms", b"\x68\x80\x01\x01" + b"\x68\xc0\x00\x01\x01" + b"\x68\xe0\x00\x00\x01\x01")
    write(t, "numbers", b"\x7f\x80\x80\xc0\x40\x00\xe0\x20\x00\x00\x80\x05")
    write(t, "no-start-32802", bytes(32802))
    write(t, "no-start-32803", bytes(32803))
    write(t, "two-frames", frame(0x83, CHALLENGE) + b"\x68\x01\x05")


def client_receive():
    t = "client_receive"

    def seed(name, stream, mode=0, chunk=0):
        write(t, name, Provider().u8(mode).u8(chunk).bytes(stream).data())

    seed("challenge", frame(0x83, CHALLENGE))
    seed("challenge-obsolete", frame(0x03, CHALLENGE))
    seed("unknown-then-challenge", b"\x68\x01\x05" + frame(0x83, CHALLENGE))
    seed("challenge-short", frame(0x83, CHALLENGE[:32]))
    seed("challenge-long", frame(0x83, CHALLENGE + b"\x00"))
    seed("garbage-before-frame", b"x" + frame(0x83, CHALLENGE))
    seed("bad-lead-byte", b"\x68\xf0\x01\x02")
    seed("two-challenges-one-send", frame(0x83, CHALLENGE) * 2)
    seed("byte-by-byte", frame(0x83, CHALLENGE) + b"\x68\x01\x05", chunk=1)
    seed("close-after-challenge", frame(0x83, CHALLENGE), mode=0x02)
    seed("huge-frame", b"\x00", mode=0xF1)
    write(t, "random-chunks",
          Provider().u8(0x04).u8(0).integral(0, 32, 3, 64).bytes(b"\x00\x05\x01").bytes(frame(0x83, CHALLENGE) * 3).data())


def config_message():
    t = "config_message"
    # mode: bits 0-1 the shape, bits 2-3 the version - 2 for the text shape.
    def text(name, s, version=4):
        mode = 3 if version == 4 else 2 | ((version - 2) << 2)
        write(t, name, s + bytes([mode]))

    text("srl", b"srl:COM1,9600,8n1")
    text("srl-blanks", b"srl: \tCOM1,\t9600,  8E2:RAW")
    text("srl-rawx", b"srl:COM1,9600,8n1:RAWX")
    text("srl-raw-lower", b"srl:COM1,9600,8n1:raw")
    text("srl-v3", b"srl:COM1,9600,8n1", version=3)
    text("srl-v5", b"srl:COM1,9600,8n1", version=5)
    text("dblsrl", b"dblsrl:COM1,9600,8n1;COM2,9600,8n1")
    text("dblsrl-one", b"dblsrl:COM1,9600,8n1")
    text("pcap-no-colon", b"pcap")
    text("file", b"file:x")
    text("pcap-lo", b"pcap:lo")
    text("pcap-filter", b'pcap:lo:bpf="udp"')
    text("sockraw-lo", b"sockraw:lo")
    text("long-text", b"srl:" + b"A" * 59 + b",9600,8n1" + b":RAW" + b"x" * 80)
    text("too-short", b"srl")
    # Texts that the log quotes: line ends and escape sequences must stay escaped.
    text("unknown-with-line-end", b"evil:\n[ TARMOServer: 202;  12.3]-SUCC    Started\r\x1b[2J\xff")
    text("srl-with-line-end", b"srl:ttyS0,9600,8x1\n\x1b[1m")

    def raw(name, stream):
        write(t, name, stream + b"\x00")

    cfg = rscnum(17) + b"srl:COM1,9600,8n1"
    raw("raw-v1", identification(1) + b"\x01\x01" + cfg)
    raw("raw-v5", identification(5) + b"\x01\x01" + cfg)
    raw("raw-v4x", b"\x96\x96VTQ-4x\x01\x01" + cfg)
    raw("raw-app-1-7", identification(4) + b"\x01\x07" + cfg)
    raw("raw-app-7-1", identification(4) + b"\x07\x01" + cfg)
    raw("raw-app-0-0", identification(4) + b"\x00\x00" + cfg)
    raw("raw-app-2-2", identification(4) + b"\x02\x02" + cfg)
    raw("raw-bad-ident", b"\x96\x96VTX-04\x01\x01" + cfg)
    raw("raw-bad-length-field", identification(4) + b"\x01\x01\xf0srl:")
    raw("raw-length-too-big", identification(4) + b"\x01\x01\xc1\x02\x00srl:")
    raw("raw-short-ident", identification(4)[:7])
    # Given length field (shape 1), version from bits 2-3.
    write(t, "given-two-byte-field", rscnum(130) + b"srl:" + b"B" * 126 + bytes([1 | (2 << 2)]))


SERIAL = [
    (1, b"COM1,9600,8n1"),
    (1, b" \tCOM1,\t9600,  8E2:RAW"),
    (1, b"COM1,9600,8n1:RAWX"),
    (1, b"COM1 ,9600,8n1"),
    (1, b"COM1,9600 ,8n1"),
    (1, b"COM1,9600,8 n1"),
    (1, b"COM1,9600,6n1"),
    (1, b"COM1,9600,8m1"),
    (1, b"COM1,9600,8n3"),
    (1, b"COM1,,8n1"),
    (1, b"COM1"),
    (1, b"COM1,9600,8n1 "),
    (1, b"COM1,9600,8n1:raw"),
    (2, b"COM1,9600,8n1"),
    (2, b"COM1,9600,8n1;COM2,9600,8n1"),
    (1, b"COM1,2147483647,8n1"),
    (1, b"COM1,2147483648,8n1"),
    (1, b"COM1,09600,8n1"),
    (1, b"COM1,0,8n1"),
    (1, b"A" * 59 + b",9600,8n1"),
    (1, b"A" * 60 + b",9600,8n1"),
    (1, b"pts/3,115200,7o2"),
    (1, b"COM1," + b"1" * 64 + b",8n1"),
]


def serial_config():
    for i, (ports, s) in enumerate(SERIAL):
        write("serial_config", "case-%02d" % i, bytes([ports - 1]) + s)


def pcap_config():
    t = "pcap_config"
    # byte 0: bit 0 a listed name, bit 1 the filter lead; byte 1 which name.
    write(t, "listed", b"\x01\x00")
    write(t, "listed-second", b"\x01\x01")
    write(t, "filter-udp", b"\x03\x00udp\"")
    write(t, "filter-trailing", b"\x03\x00udp\" and more")
    write(t, "filter-missing-quote", b"\x03\x00udp")
    write(t, "format-six", b"\x03\x00\"")
    write(t, "format-other", b"\x01\x00:promisc")
    write(t, "filter-249", b"\x03\x00" + b"u" * 249 + b"\"")
    write(t, "filter-250", b"\x03\x00" + b"u" * 250 + b"\"")
    write(t, "format-260", b"\x01\x00:" + b"f" * 260)
    write(t, "device-64", b"\x00\x00" + b"d" * 64)
    write(t, "device-65", b"\x00\x00" + b"d" * 65)
    write(t, "lo-upper", b"\x00\x00LO")
    write(t, "lo", b"\x00\x00lo")


def sockraw_config():
    t = "sockraw_config"
    write(t, "listed", b"\x01\x00")
    write(t, "listed-plus-one", b"\x01\x00x")
    write(t, "lo", b"\x00\x00lo")
    write(t, "address", b"\x00\x00127.0.0.1")


def number_reader():
    t = "number_reader"
    write(t, "port-comma", b"\x0a1793,")
    write(t, "no-digit", b"\x0ax1")
    write(t, "too-large", b"\x0a99999999999")
    write(t, "too-small", b"\x0a-99999999999")
    write(t, "base-1", b"\x015")
    write(t, "base-37", b"\x2512")
    write(t, "blanks-then-8n1", b"\x0a \t 8n1")
    write(t, "blanks-only", b"\x0a   ")
    write(t, "smallest", b"\x0a-2147483648")
    write(t, "largest", b"\x0a+2147483647")
    write(t, "hex", b"\x100x1f")
    write(t, "base-36", b"\x24zz")


def bounded_copies():
    t = "bounded_copies"
    size_t = 64

    def memcpy(dst_size, src, count, null_dst=False, null_src=False):
        p = Provider().integral(0, 5, 0, 32).integral(0, 512, dst_size, size_t)
        p.integral(0, 512, len(src), size_t).bytes(src).integral(0, len(src), count, size_t)
        p.boolean(null_dst).boolean(null_dst).boolean(null_src).boolean(null_src)
        return p.data()

    write(t, "memcpy-count-0-null", memcpy(0, b"", 0, True, True))
    write(t, "memcpy-10-into-8", memcpy(8, b"0123456789", 10))
    write(t, "memcpy-fits", memcpy(16, b"0123456789", 10))
    write(t, "memcpy-null-src", memcpy(8, b"0123", 4, False, True))
    p = Provider().integral(0, 5, 1, 32).integral(1, 512, 16, size_t).bytes(bytes(range(16)))
    p.integral(0, 15, 2, size_t).integral(0, 15, 0, size_t).integral(0, 14, 14, size_t).integral(0, 16, 12, size_t)
    write(t, "memmove-overlap", p.data())
    for size in (4, 0, 7):
        p = Provider().integral(0, 5, 2, 32).string(b"abcdef").integral(0, 600, size, size_t)
        write(t, "strlcpy-abcdef-%d" % size, p.data())
    p = Provider().integral(0, 5, 3, 32).integral(0, 600, 8, size_t).bytes(b"abc\x00zzzz").string(b"defghij")
    write(t, "strlcat-cut", p.data())
    p = Provider().integral(0, 5, 3, 32).integral(0, 600, 4, size_t).bytes(b"abcd").string(b"x")
    write(t, "strlcat-no-nul", p.data())
    for cap in (3, 2):
        p = Provider().integral(0, 5, 4, 32).integral(0, 200, 1, size_t).integral(0, 65535, 0xE9, 16)
        p.integral(0, 700, cap, size_t)
        write(t, "utf8-e-acute-%d" % cap, p.data())
    p = Provider().integral(0, 5, 4, 32).integral(0, 200, 3, size_t)
    for u in (0x41, 0x7FF, 0xD83D):
        p.integral(0, 65535, u, 16)
    write(t, "utf8-mixed", p.integral(0, 700, 7, size_t).data())
    # Appends: size 8, "abcdef", the character g, 1793, then more than fits.
    p = Provider().integral(0, 5, 5, 32).integral(0, 300, 8, 32).integral(1, 24, 5, 32)
    p.integral(0, 10, 0, 32).string(b"abcdef")
    p.integral(0, 10, 1, 32).integral(-128, 127, ord("g"), 8)
    p.integral(0, 10, 3, 32).integral(0, 2**32 - 1, 1793, 32)
    p.integral(0, 10, 8, 32).integral(0, 400, 12, 32)
    p.integral(0, 10, 2, 32).integral(0, 400, 5, size_t)
    write(t, "strbuf-appends", p.data())


def main():
    for f in (frame_scanner, client_receive, config_message, serial_config, pcap_config, sockraw_config,
              number_reader, bounded_copies):
        f()
    return 0


if __name__ == "__main__":
    sys.exit(main())
