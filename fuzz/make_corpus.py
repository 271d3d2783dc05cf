#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Writes the seed corpus of the fuzz targets into fuzz/corpus/<target>/.

The frames and replies are built here from the frame layout, not by the console's code: the console's
frames of all twenty table entries, the head's measurement, tile and echo replies, the default product
setup text, and those cut into pieces or run together. Run it again after changing a seed; the files
it writes are kept in the repository.
"""
import os
import shutil
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "corpus")
SOH = b"\x01"
LEAD = b"\x06"

TABLE = [
    "+0001", "H42680000", "R1000020", "R0", "#0000", "Q12002", "Q12001", "Q000010001",
    "M00000000100000001000000010000000100000001000000010000000100000001",
    "@P00001200140647AE1", "D0000", "D10017000", "D10017200", "I0427C0000", "I1427C0000",
    "H427C0000", "D10010000", "D10010200", "+0000", "@P10001A012",
]

SETUP_TEXT = (
    "002E5" "0011" "0100003A98" "410000004000000041000000" "1" "00000000"
    + "0" * 64 * 3 + "0" * 56 + "0" * 48
    + "434800004348000043480000C2C800000000000000000000"
    "3F8000003F8000003F8000003F0000003F0000003F000000"
    "3F0000003F0000003F0000003F8000003F8000003F800000"
    "3F8000003F0000003F0000003F800000" "8"
    "00000D010054000000040000000"
    + "".join("%d0000D000054000000040000000" % slot for slot in range(1, 8))
).encode()


def console_frame(body, counter):
    """SOH, the length in at least three hex digits, the digit, the body, the sum in at least four."""
    head = SOH + b"%03X" % len(body) + b"%d" % (counter % 7 + 1) + body
    return head + b"%04X" % sum(head)


def head_reply(sequence, body):
    """The lead byte, then a frame of the console's shape whose checksum is cut to 16 bits."""
    frame = SOH + b"%03X" % len(body) + sequence + body
    return LEAD + frame + b"%04X" % (sum(frame) & 0xFFFF)


def measurement_reply():
    values = [0.1 + 0.8 * i / 33 for i in range(34)]
    digits = "".join(struct.pack(">f", v).hex().upper() for v in values)
    return head_reply(b"0", b"H00" + digits[:271].encode())


def chunked(sizes, payload, repeat=False):
    """The chunked input layout of the stream targets: byte 0, the size bytes, the payload.

    With `repeat` the stream is the payload's first byte, then the rest of it over and over."""
    assert 1 <= len(sizes) <= 8
    first = (len(sizes) - 1) | (0xF0 if repeat else 0)
    return bytes([first]) + bytes(sizes) + payload


REST = 0x7F
MARK = 0x80


def write(target, name, data):
    folder = os.path.join(CORPUS, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def reply_assembler():
    t = "fuzz_reply_assembler"
    echo = head_reply(b"1", b"+0001")
    meas = measurement_reply()
    white = head_reply(b"6", b"Q427C80001")
    green = head_reply(b"7", b"Q427A00002")
    write(t, "echo_whole", chunked([REST], echo))
    write(t, "measurement_whole", chunked([REST], meas))
    write(t, "measurement_first_8_then_rest", chunked([7, REST], meas))
    write(t, "echo_missing_last_byte_then_it", chunked([len(echo) - 2, REST], echo))
    write(t, "seven_bytes_only", chunked([REST], echo[:7]))
    write(t, "tile_replies_merged", chunked([REST], white + green))
    write(t, "echo_and_measurement_merged_kept", chunked([MARK | REST], echo + meas))
    write(t, "replies_byte_by_byte", chunked([0], echo + white + meas[:40]))
    write(t, "replies_in_odd_pieces", chunked([2, 30, 0, 99], echo + meas + green + echo))
    write(t, "length_0G2", chunked([REST], echo[:2] + b"0G2" + echo[5:] + echo))
    write(t, "length_lower_case", chunked([REST], head_reply(b"2", b"x" * 0x1A).replace(b"01A", b"01a", 1)))
    write(t, "length_blank_and_sign", chunked([REST], LEAD + SOH + b" +5" + b"1abcde" + b"WXYZ" + echo))
    write(t, "length_negative", chunked([REST], LEAD + SOH + b"-FF" + b"1" + b"ABCD" + echo))
    write(t, "garbage_before_reply", chunked([3, REST], b"\x00\x7f\xfe\x0d\x0a" + echo + meas))
    write(t, "zero_byte_in_body", chunked([REST], head_reply(b"3", b"AB\x00CD")))
    write(t, "largest_reply", chunked([REST, 50], head_reply(b"4", b"." * 0xFFF)))
    # The first byte stays single, so the lead byte moves to the end of what repeats.
    largest = head_reply(b"5", b"L" * 0xFF0)
    write(t, "largest_replies_repeated", chunked([0x40, MARK | 0x7E], largest + largest[:1], True))
    # Bytes that start no reply, and what follows them.
    write(t, "length_ZZZ_skipped", chunked([REST], LEAD + SOH + b"ZZZ1" + b"0000" + echo))
    write(t, "no_soh_at_byte_1", chunked([REST], LEAD + b"X0021OK0000" + echo + white))
    write(t, "soh_in_body_kept", chunked([REST], head_reply(b"1", LEAD + SOH + b"0051+0001") + echo))
    write(t, "reply_cut_by_reset", chunked([9, REST], echo[:9] + meas + echo + green))
    write(t, "announced_FFF_then_replies", chunked([11, REST], LEAD + SOH + b"FFF1ABCDE" + echo * 300))
    write(t, "noise_longer_than_largest_reply", chunked([0x7E, 3, REST], b"n" * 4200 + echo))


def readback():
    t = "fuzz_readback"
    utf16, utf8, latin1 = 0, 1, 2
    cases = {
        "port_default": (latin1, b"10001"),
        "port_utf16": (utf16, "10001".encode("utf-16-le")),
        "sign_and_rest": (utf8, b" -42abc"),
        "plus": (latin1, b"+7"),
        "empty": (latin1, b""),
        "sign_alone": (latin1, b"-"),
        "blanks_of_every_kind": (latin1, b"\t\n\v\f\r 12"),
        "int_max_plus_one": (latin1, b"2147483648"),
        "int_min": (latin1, b"-2147483648"),
        "two_to_the_32_plus_1": (latin1, b"4294967297"),
        "beyond_long": (latin1, b"-99999999999999999999999"),
        "digit_at_63": (latin1, b" " * 62 + b"9"),
        "digit_at_64": (latin1, b" " * 63 + b"9"),
        "hex_prefix": (latin1, b"0x10"),
        "no_break_space": (latin1, b"\xa05"),
        "arabic_indic_digit": (utf8, "\u0663".encode()),
        "fullwidth_digit_utf16": (utf16, "\uff17".encode("utf-16-le")),
        "zero_unit_inside": (utf16, "1\u00002".encode("utf-16-le")),
        "lone_surrogate": (utf16, b"\x00\xd8" + "5".encode("utf-16-le")),
    }
    for name, (mode, text) in cases.items():
        write(t, name, bytes([mode]) + text)


def frame_builder():
    t = "fuzz_frame_builder"

    def seed(counter, body, repeat=1):
        r = 0 if repeat == 1 else 191 + repeat
        return struct.pack("<i", counter) + bytes([r]) + body.encode("utf-16-le", "surrogatepass")

    for index, body in enumerate(TABLE):
        write(t, "entry_%02d" % index, seed(index, body))
    write(t, "eighth_frame_digit_1", seed(7, TABLE[8]))
    write(t, "600_z_wide_checksum", seed(0, "z" * 10, 60))
    write(t, "4096_body_four_length_digits", seed(0, "A" * 64, 64))
    write(t, "e_acute", seed(3, "caf\u00e9"))
    write(t, "empty_body", seed(0, ""))
    write(t, "counter_negative", seed(-1, "R0"))
    write(t, "counter_max", seed(0x7FFFFFFF, "D0000"))
    write(t, "beyond_latin1", seed(2, "\u20ac\uffff\ud800"))


def head_parser():
    t = "fuzz_head_parser"
    frames = [console_frame(body.encode(), counter) for counter, body in enumerate(TABLE)]
    write(t, "all_table_frames", chunked([REST], b"".join(frames)))
    write(t, "all_table_frames_in_pieces", chunked([4, 0, 17, 63], b"".join(frames)))
    # Pieces of at most 127 bytes: five of 127 and one of 106 make the 741 characters, then a quiet gap.
    assert len(SETUP_TEXT) == 5 * 127 + 106
    write(t, "setup_text_then_quiet", chunked([126] * 5 + [MARK | 105, REST], SETUP_TEXT + frames[1]))
    write(t, "setup_text_then_frame", chunked([REST], SETUP_TEXT + frames[1]))
    write(t, "garbage_then_frame", chunked([REST], b"\x00\xff\x7f" + frames[0]))
    bad_checksum = frames[1][:-1] + b"0"
    write(t, "bad_checksum_then_frame", chunked([REST], bad_checksum + frames[2]))
    bad_length = frames[3][:1] + b"009" + frames[3][4:]
    write(t, "bad_length", chunked([MARK | REST], bad_length))
    write(t, "wrong_sequence", chunked([REST], frames[0] + frames[0]))
    write(t, "four_digit_length", chunked([REST], console_frame(b"q" * 0x1000, 0)))
    write(t, "cut_before_digit", chunked([MARK | 3, REST], frames[4][:4] + frames[5]))
    write(t, "long_run_repeated", chunked([REST], b"0" + b"7" * 2100, True))
    write(t, "long_frame_without_end_repeated", chunked([0x7E], SOH + b"FFFF1" + b"A" * 2100, True))
    write(t, "reply_shaped", chunked([REST], head_reply(b"1", b"+0001")))


def measurement_decode():
    t = "fuzz_measurement_decode"
    utf16, utf8, latin1, with_prefix = 0, 1, 2, 4
    typical = measurement_reply()[1:]  # the text from the SOH on, as the console keeps it
    odd = b" -0x1 Zz" + b"0x3F8000" + b"\t\n\v\f\r 12" + b"+-123456" + b"3F80G000" + b"7F800001" + b"FFC00000"
    cases = {
        "typical_reply": (latin1, typical),
        "typical_reply_utf16": (utf16, typical.decode("latin-1").encode("utf-16-le")),
        "odd_fields": (latin1 | with_prefix, odd),
        "beyond_ascii_fields": (utf16 | with_prefix, "3F80\u0233000\u00a03F80000\uff10\uffff\ud800".encode("utf-16-le", "surrogatepass")),
        "zero_character_and_cut_field": (utf8 | with_prefix, b"3F80\x000003F8"),
        "other_reply": (latin1, b"\x010092H4268000002A8"),
    }
    for name, (mode, text) in cases.items():
        write(t, name, bytes([mode]) + text)


if __name__ == "__main__":
    if os.path.isdir(CORPUS):
        shutil.rmtree(CORPUS)
    reply_assembler()
    readback()
    frame_builder()
    head_parser()
    measurement_decode()
